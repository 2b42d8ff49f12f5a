// The counters of one read/write lock and the operations on them. The mutex
// and the condition variables are those of the lock's parking stripe, which
// other locks share: each wait re-checks this lock's own counters after
// every wake-up, and each release broadcasts to the stripe's waiters of the
// kind it may let in. The broadcast comes after the stripe mutex is let go
// (the stripe lives forever; the lock may not once a waiter gets through).
#include "thread/SemInternal.h"

#include <algorithm>

#include "thread/ParkingTable.h"

namespace {

// Locks the stripe mutex for the lifetime of the guard.
class StripeHold {
public:
    explicit StripeHold(ParkingStripe& stripe) : m_(&stripe.mutex) { pthread_mutex_lock(m_); }
    ~StripeHold() { pthread_mutex_unlock(m_); }
    StripeHold(const StripeHold&) = delete;
    StripeHold& operator=(const StripeHold&) = delete;

private:
    pthread_mutex_t* m_;
};

}  // namespace

// A step's objects hold several locks each: keep the counters to four words.
static_assert(sizeof(SemInternal) <= 32);

SemInternal::SemInternal(int initial, int readers, bool tally)
    : value(readers > 0 ? 0 : initial),
      reader_count(readers > 0 ? readers : 0),
      max_value_(std::max(initial, 1)),
      tally_(tally) {}

ParkingStripe& SemInternal::stripe() const { return parking_stripe(this); }

bool SemInternal::sharedOpen() const {
    if (waiting_writers_ > 0) return false;
    return readers() > 0 || units() > 0;
}

void SemInternal::waitShared(ParkingStripe& stripe, bool promotable) {
    ++waiting_readers_;
    while (!sharedOpen() || (promotable && promotable_held_)) pthread_cond_wait(&stripe.readers, &stripe.mutex);
    --waiting_readers_;
}

void SemInternal::takeShared() {
    if (readers() == 0) setUnits(units() - 1);
    setReaders(readers() + 1);
}

// Decided under the stripe mutex after every change that may let a waiter
// in. While a writer or a promotion waits, no shared request can proceed,
// so only the writers are woken.
SemInternal::Wake SemInternal::whomToWake() const {
    if (waiting_writers_ > 0) return Wake::kWriters;
    if (waiting_readers_ > 0) return Wake::kReaders;
    return Wake::kNobody;
}

// Every waiter of the kind: some of them may wait for other locks of the
// stripe, and waking only one could wake one of those instead.
void SemInternal::wake(ParkingStripe& stripe, Wake whom) {
    if (whom == Wake::kWriters) pthread_cond_broadcast(&stripe.writers);
    if (whom == Wake::kReaders) pthread_cond_broadcast(&stripe.readers);
}

void SemInternal::p(const void*) {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    ++waiting_writers_;
    while (!exclusiveOpen()) pthread_cond_wait(&s.writers, &s.mutex);
    --waiting_writers_;
    setUnits(units() - 1);
}

bool SemInternal::try_p(const void*) {
    StripeHold h(stripe());
    if (waiting_writers_ > 0 || !exclusiveOpen()) return false;
    setUnits(units() - 1);
    return true;
}

void SemInternal::pr(const void*) {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    waitShared(s, false);
    takeShared();
}

void SemInternal::pr_nested(const void*) {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    if (readers() == 0) waitShared(s, false);
    takeShared();
}

void SemInternal::pr_promote(const void* who) {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    waitShared(s, true);
    takeShared();
    promotable_held_ = true;
    promotable_owner_ = who;
}

int SemInternal::v(const void* who) {
    ParkingStripe& s = stripe();
    Wake whom;
    {
        StripeHold h(s);
        if (readers() > 0) {
            if (promotable_held_ && promotable_owner_ == who) promotable_held_ = false;
            setReaders(readers() - 1);
            if (readers() == 0) {
                setUnits(units() + 1);
                promotable_held_ = false;
            }
        } else if (tally_ || units() < max_value_) {
            setUnits(units() + 1);   // frees an exclusive hold, or counts a signal
        } else {
            return -1;   // releasing a free lock would let two holders in
        }
        whom = whomToWake();
    }
    wake(s, whom);
    return 0;
}

int SemInternal::promote(const void*) {
    ParkingStripe& s = stripe();
    Wake whom;
    {
        StripeHold h(s);
        if (!promotable_held_ || readers() == 0) return -1;
        ++waiting_writers_;
        while (readers() > 1) pthread_cond_wait(&s.writers, &s.mutex);
        --waiting_writers_;
        setReaders(0);   // the shared unit becomes the exclusive one: value stays
        promotable_held_ = false;
        whom = whomToWake();
    }
    wake(s, whom);
    return 0;
}

int SemInternal::demote(const void* who) {
    ParkingStripe& s = stripe();
    Wake whom;
    {
        StripeHold h(s);
        if (!exclusive()) return -1;
        setReaders(1);
        promotable_held_ = true;
        promotable_owner_ = who;
        whom = whomToWake();
    }
    wake(s, whom);
    return 0;
}

string SemInternal::state() const {
    string s;
    const int v = value.load(std::memory_order_acquire);
    if (reader_count.load(std::memory_order_acquire) > 0)
        s.sprintf("Shared Lock (value = %d)", v);
    else if (v <= 0)
        s.sprintf("Locked Exclusive (value = %d)", v);
    else
        s.sprintf("Unlocked (value = %d)", v);
    return s;
}

int SemInternal::waitingWriters() const {
    StripeHold h(stripe());
    return waiting_writers_;
}

int SemInternal::waitingReaders() const {
    StripeHold h(stripe());
    return waiting_readers_;
}
