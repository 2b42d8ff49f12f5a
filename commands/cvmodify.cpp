// cvmodify: changes one property of one queued job step through the central
// manager (commands/cvmodify_run.cpp).
#include "cvmodify_run.h"

int main(int argc, char** argv) { return cvmodify_main(argc, argv, cv_modify); }
