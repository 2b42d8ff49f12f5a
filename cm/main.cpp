#include "daemon/cm.h"

int main(int argc, char** argv) {
    cm* daemon = new cm;
    daemon->main(argc, argv);
    delete daemon;
    Machine::clear_machine_table();
    return 0;
}
