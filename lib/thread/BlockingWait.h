#ifndef CV_THREAD_BLOCKINGWAIT_H
#define CV_THREAD_BLOCKINGWAIT_H

// Every library thread holds the process-wide configuration lock shared while
// it runs. A thread that blocks in a library wait (Event::wait,
// Condition::wait, timer sleeps, accept, an idle pool thread) must not keep
// that hold, or a reconfiguration that needs the lock exclusively could wait
// for ever. Each such wait brackets its blocking call:
//
//     int dropped = blockingWaitBegin();   // gives up the calling thread's holds
//     ... block ...
//     blockingWaitEnd(dropped);            // takes them back, shared
//
// blockingWaitBegin answers how many holds it gave up (0 when the thread held
// none); blockingWaitEnd takes exactly that many back and may block itself,
// so it must be called with no other lock held: a wait that has to reacquire
// a mutex after waking releases the mutex first when `dropped` is non-zero.
//
// Until the process runtime installs its configuration lock, a thread holds
// nothing and both calls do nothing.
int blockingWaitBegin();
void blockingWaitEnd(int dropped);

#endif
