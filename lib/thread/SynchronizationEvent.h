#ifndef CV_THREAD_SYNCHRONIZATIONEVENT_H
#define CV_THREAD_SYNCHRONIZATIONEVENT_H

// Anything a thread can be signalled through: locks, events, timers'
// targets. A timer that expires calls post_ready on the object it is armed on.
class SynchronizationEvent {
public:
    SynchronizationEvent() = default;
    SynchronizationEvent(const SynchronizationEvent&) = delete;
    SynchronizationEvent& operator=(const SynchronizationEvent&) = delete;
    virtual ~SynchronizationEvent() = default;

    virtual void post_ready() = 0;
};

#endif
