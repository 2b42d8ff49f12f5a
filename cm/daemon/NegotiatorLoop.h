#ifndef CM_NEGOTIATORLOOP_H
#define CM_NEGOTIATORLOOP_H

#include <cstdint>

#include "thread/Timer.h"

class cm;

// The dispatch loop of the negotiator thread, one pass at a time. A pass
// starts a dispatching cycle (at once, or after a post of cm_event when the
// maximum cycle delay is 0) and ends when the loop goes back to its top: the
// pacing timer expired, could not be armed, the next cycle is due already,
// or steps wait for immediate dispatch. Times are milliseconds of the
// installed Clock.
class NegotiatorLoop {
public:
    explicit NegotiatorLoop(cm& daemon) : daemon_(daemon) {}
    NegotiatorLoop(const NegotiatorLoop&) = delete;
    NegotiatorLoop& operator=(const NegotiatorLoop&) = delete;

    void runPass();

private:
    void awaitPassStart();
    // Orphan check, pending work and one cycle; answers the cycle's start.
    int64_t dispatch();
    // false when the next cycle is to start at once.
    bool catchUp(int64_t end);
    // Whether what a post brought moves the next cycle forward to the
    // minimum delay after the last one's end; the post's catch-up applied
    // start reports and nothing else when `start_reports_only`.
    bool bringsCycleForward(bool start_reports_only);
    bool armTimer(int64_t milliseconds);
    // true when the timer ended the wait, false when the program posted.
    bool awaitTimer();
    static int64_t nowMs();

    cm& daemon_;
    int last_orphan_check_ = 0;
    // When the next cycle is due, in milliseconds of the clock.
    int64_t due_ms_ = 0;
    Timer timer_;
};

#endif
