#ifndef CV_THREAD_EVENT_H
#define CV_THREAD_EVENT_H

#include "thread/Semaphore.h"
#include "thread/SynchronizationEvent.h"

class Event;

// One blocked waiter of an Event. It lives on the waiter's stack and is
// linked into the event's waiting list until a post takes it out.
struct EventElement {
    Event* event = nullptr;
    int code = 0;
    int posted = 0;
    Semaphore* post_sem = nullptr;   // the waiter blocks on it until posted
    EventElement* link = nullptr;
};

// An event a thread waits on until another thread posts it with a code. A
// posted event stays posted (later waits return at once with its code) until
// reset() clears the mark.
class Event : public SynchronizationEvent {
public:
    Event();
    // When the event is not posted, posts -1 so that no waiter stays blocked.
    ~Event() override;

    // Blocks until the event is posted; answers the posted code. Gives up
    // the thread's configuration holds while it blocks (BlockingWait.h).
    int wait();
    // Posts `code` unless the event is already posted.
    void post(int code);
    // post(0).
    void post_ready() override;
    // Wakes any waiter with 0 when not posted, then clears the posted mark so
    // that the next wait blocks.
    void reset();

protected:
    // Called holding event_sem: records the code and wakes every waiter.
    void do_post(int code);

    Semaphore event_sem;
    int code = 0;
    int posted = 0;
    EventElement* waiting = nullptr;
};

#endif
