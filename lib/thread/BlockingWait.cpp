#include "thread/BlockingWait.h"

int blockingWaitBegin() { return 0; }

void blockingWaitEnd(int) {}
