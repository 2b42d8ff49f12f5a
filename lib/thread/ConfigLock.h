#ifndef CV_THREAD_CONFIGLOCK_H
#define CV_THREAD_CONFIGLOCK_H

class SemaphoreConfig;

// The configuration lock of this process. The process object installs its
// lock once at start-up; until then (and in programs without a process
// object) there is none, and the threads and waits of the library hold and
// drop nothing.
SemaphoreConfig* config_lock();
void set_config_lock(SemaphoreConfig* lock);

// The one configuration lock a process object installs. It is never
// destroyed: detached library threads may still give their holds back
// after the process object that installed it is gone.
SemaphoreConfig& process_config_lock();

#endif
