#include "thread/Event.h"

#include "thread/BlockingWait.h"

Event::Event() : event_sem(1, 0, Semaphore::SEM_DEFAULT) {}

// Taking event_sem waits until every waiter has released it; from then on a
// waiter touches only its own element, and each element is unlinked before
// its waiter is woken. So no woken waiter can reach the event after this
// destructor has run, and event_sem's own destructor frees its internal lock.
Event::~Event() {
    event_sem.p();
    if (!posted) do_post(-1);
    event_sem.v();
}

void Event::do_post(int c) {
    code = c;
    posted = 1;
    while (waiting) {
        EventElement* e = waiting;
        waiting = e->link;
        e->code = c;
        e->posted = 1;
        e->link = nullptr;
        e->post_sem->v();   // last touch: the waiter may return at once
    }
}

int Event::wait() {
    event_sem.p();
    if (posted) {
        int c = code;
        event_sem.v();
        return c;
    }
    Semaphore post_sem(0, 0, Semaphore::SEM_DEFAULT);
    EventElement self;
    self.event = this;
    self.post_sem = &post_sem;
    self.link = waiting;
    waiting = &self;
    event_sem.v();   // `this` may be destroyed from here on: only `self` is used

    {
        BlockingWait wait("event wait");
        post_sem.p();
    }
    return self.code;
}

void Event::post(int c) {
    event_sem.p();
    if (!posted) do_post(c);
    event_sem.v();
}

void Event::post_ready() { post(0); }

void Event::reset() {
    event_sem.p();
    if (!posted) do_post(0);
    posted = 0;
    event_sem.v();
}
