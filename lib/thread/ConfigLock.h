#ifndef CV_THREAD_CONFIGLOCK_H
#define CV_THREAD_CONFIGLOCK_H

class SemaphoreConfig;

// The configuration lock of this process. The process object installs its
// lock once at start-up; until then (and in programs without a process
// object) there is none, and the threads and waits of the library hold and
// drop nothing.
SemaphoreConfig* config_lock();
void set_config_lock(SemaphoreConfig* lock);

#endif
