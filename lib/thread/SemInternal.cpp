// The counters of one read/write lock and the operations on them. A take
// of an open lock and a release with nobody waiting swap the counters' word
// and are done; anything else runs under the mutex of the lock's parking
// stripe, which other locks share: each wait re-checks this lock's own
// counters after every wake-up, and each release broadcasts to the stripe's
// waiters of the kind it may let in. The broadcast comes after the stripe
// mutex is let go (the stripe lives forever; the lock may not once a waiter
// gets through).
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

// An operation under the stripe mutex: the word's bit is set for its
// duration, so that no swap changes the counters under it, and left set
// when a request still waits or a promotable hold remains. Made inside the
// stripe hold, so that it ends before the mutex is let go.
class SemInternal::Section {
public:
    explicit Section(SemInternal& sem) : sem_(sem) { sem_.word_.fetch_or(kUnderMutex, std::memory_order_acq_rel); }
    ~Section() {
        const uint64_t counters = sem_.word_.load(std::memory_order_relaxed) & ~kUnderMutex;
        sem_.word_.store(sem_.mutexStillNeeded() ? counters | kUnderMutex : counters, std::memory_order_release);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    SemInternal& sem_;
};

// A step's objects hold several locks each: keep the counters and the id
// to four words, so that a Semaphore is five.
static_assert(sizeof(SemInternal) <= 32);

SemInternal::SemInternal(int initial, int readers, bool tally, unsigned int lock_id)
    : word_(word(readers > 0 ? 0 : initial, readers > 0 ? readers : 0)),
      max_value_(tally ? kTally : std::max(initial, 1)),
      lock_id_(lock_id) {}

ParkingStripe& SemInternal::stripe() const { return parking_stripe(this); }

int SemInternal::value() const { return unitsOf(word_.load(std::memory_order_acquire)); }

int SemInternal::readerCount() const { return readersOf(word_.load(std::memory_order_acquire)); }

bool SemInternal::sharedOpen() const {
    if (waiting_writers_ > 0) return false;
    return readers() > 0 || units() > 0;
}

void SemInternal::waitShared(ParkingStripe& stripe, bool promotable) {
    ++waiting_readers_;
    while (!sharedOpen() || (promotable && promotableHeld())) pthread_cond_wait(&stripe.readers, &stripe.mutex);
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
    if (fastTakeExclusive()) return;
    ParkingStripe& s = stripe();
    StripeHold h(s);
    Section under(*this);
    ++waiting_writers_;
    while (!exclusiveOpen()) pthread_cond_wait(&s.writers, &s.mutex);
    --waiting_writers_;
    setUnits(units() - 1);
}

bool SemInternal::try_p(const void*) {
    if (fastTakeExclusive()) return true;
    StripeHold h(stripe());
    Section under(*this);
    if (waiting_writers_ > 0 || !exclusiveOpen()) return false;
    setUnits(units() - 1);
    return true;
}

void SemInternal::pr(const void*) {
    if (fastTakeShared()) return;
    ParkingStripe& s = stripe();
    StripeHold h(s);
    Section under(*this);
    waitShared(s, false);
    takeShared();
}

void SemInternal::pr_nested(const void*) {
    if (fastTakeShared()) return;
    ParkingStripe& s = stripe();
    StripeHold h(s);
    Section under(*this);
    if (readers() == 0) waitShared(s, false);
    takeShared();
}

void SemInternal::pr_promote(const void* who) {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    Section under(*this);
    waitShared(s, true);
    takeShared();
    promotable_owner_ = who;
}

int SemInternal::v(const void* who) {
    if (int result; fastRelease(result)) return result;
    ParkingStripe& s = stripe();
    Wake whom;
    {
        StripeHold h(s);
        Section under(*this);
        if (readers() > 0) {
            if (promotableHeld() && promotable_owner_ == who) promotable_owner_ = nullptr;
            setReaders(readers() - 1);
            if (readers() == 0) {
                setUnits(units() + 1);
                promotable_owner_ = nullptr;
            }
        } else if (mayRelease(units())) {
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
        Section under(*this);
        if (!promotableHeld() || readers() == 0) return -1;
        ++waiting_writers_;
        while (readers() > 1) pthread_cond_wait(&s.writers, &s.mutex);
        --waiting_writers_;
        setReaders(0);   // the shared unit becomes the exclusive one: value stays
        promotable_owner_ = nullptr;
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
        Section under(*this);
        if (!exclusive()) return -1;
        setReaders(1);
        promotable_owner_ = who;
        whom = whomToWake();
    }
    wake(s, whom);
    return 0;
}

string SemInternal::state() const {
    string s;
    const uint64_t w = word_.load(std::memory_order_acquire);
    const int v = unitsOf(w);
    if (readersOf(w) > 0)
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
