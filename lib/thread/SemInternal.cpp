// The counters of one read/write lock and the operations on them. A take
// of an open lock and a release with nobody waiting swap the counters' word
// and are done; anything else runs under the mutex of the lock's parking
// stripe, which other locks share: each wait re-checks this lock's own
// counters after every wake-up, and each release broadcasts to the stripe's
// waiters of the kind it may let in. The broadcast comes after the stripe
// mutex is let go (the stripe lives forever; the lock may not once a waiter
// gets through). The blocked requests and the promotable holder live in the
// lock's entry on the stripe, made by the first of them and given up with
// the last, at the end of the operation that let it go.
#include "thread/SemInternal.h"

#include <algorithm>

#include "thread/ParkingTable.h"
#include "util/Printer.h"

// An operation under the stripe mutex: the word's bit is set for its
// duration, so that no swap changes the counters under it, and left set
// when the lock's entry remains (a request still waits or a promotable hold
// remains). Made inside the stripe hold, so that it ends before the mutex
// is let go. The entry it found, or made, stays where it is while its
// operation waits: a waiter keeps it from being given up.
class SemInternal::Section {
public:
    Section(SemInternal& sem, ParkingStripe& stripe) : sem_(sem), stripe_(stripe) {
        const uint64_t before = sem_.word_.fetch_or(kUnderMutex, std::memory_order_acq_rel);
        // With the bit clear the lock has no entry: no scan for one.
        if (before & kUnderMutex) entry_ = stripe_.find(&sem_);
#ifndef NDEBUG
        else if (stripe_.find(&sem_))
            cvexcept("Lock %u meets an entry on its parking stripe that it never made.", sem_.lockId());
#endif
    }
    ~Section() {
        if (entry_ && entry_->idle()) {
            stripe_.drop(*entry_);
            entry_ = nullptr;
        }
        const uint64_t counters = sem_.word_.load(std::memory_order_relaxed) & ~kUnderMutex;
        sem_.word_.store(entry_ ? counters | kUnderMutex : counters, std::memory_order_release);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    ParkingStripe& stripe() const { return stripe_; }
    int waitingWriters() const { return entry_ ? entry_->waiting_writers : 0; }
    int waitingReaders() const { return entry_ ? entry_->waiting_readers : 0; }
    const void* promotableOwner() const { return entry_ ? entry_->promotable_owner : nullptr; }
    bool promotableHeld() const { return promotableOwner() != nullptr; }
    // The lock's entry, made now if it has none.
    ParkedLock& entry() {
        if (!entry_) entry_ = &stripe_.add(&sem_);
        return *entry_;
    }
    void endPromotableHold() {
        if (entry_) entry_->promotable_owner = nullptr;
    }

private:
    SemInternal& sem_;
    ParkingStripe& stripe_;
    ParkedLock* entry_ = nullptr;
};

// A step's objects hold several locks each: keep the counters, the limit
// and the id to two words, so that a Semaphore is three.
static_assert(sizeof(SemInternal) <= 16);

SemInternal::SemInternal(int initial, int readers, bool tally, unsigned int lock_id)
    : word_(word(readers > 0 ? 0 : initial, readers > 0 ? readers : 0)),
      max_value_(tally ? kTally : std::max(initial, 1)),
      lock_id_(lock_id) {}

// The bit is set outside an operation only while the entry exists: a
// request still waits for this lock, or a promotable hold remains.
void SemInternal::dropEntryOnDestruction() {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    ParkedLock* entry = s.find(this);
    if (!entry) return;
#ifndef NDEBUG
    cvexcept("Lock %u destroyed while %d exclusive and %d shared requests wait for it%s.", lockId(),
             entry->waiting_writers, entry->waiting_readers,
             entry->promotable_owner ? " and a promotable hold remains" : "");
#endif
    s.drop(*entry);
}

ParkingStripe& SemInternal::stripe() const { return parking_stripe(this); }

int SemInternal::value() const { return unitsOf(word_.load(std::memory_order_acquire)); }

int SemInternal::readerCount() const { return readersOf(word_.load(std::memory_order_acquire)); }

bool SemInternal::sharedOpen(const Section& under) const {
    if (under.waitingWriters() > 0) return false;
    return readers() > 0 || units() > 0;
}

void SemInternal::waitShared(Section& under, bool promotable) {
    ++under.entry().waiting_readers;
    while (!sharedOpen(under) || (promotable && under.promotableHeld()))
        pthread_cond_wait(&under.stripe().readers, &under.stripe().mutex);
    --under.entry().waiting_readers;
}

void SemInternal::takeShared() {
    if (readers() == 0) setUnits(units() - 1);
    setReaders(readers() + 1);
}

// Decided under the stripe mutex after every change that may let a waiter
// in. While a writer or a promotion waits, no shared request can proceed,
// so only the writers are woken.
SemInternal::Wake SemInternal::whomToWake(const Section& under) {
    if (under.waitingWriters() > 0) return Wake::kWriters;
    if (under.waitingReaders() > 0) return Wake::kReaders;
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
    Section under(*this, s);
    if (!exclusiveOpen()) {
        ++under.entry().waiting_writers;
        while (!exclusiveOpen()) pthread_cond_wait(&s.writers, &s.mutex);
        --under.entry().waiting_writers;
    }
    setUnits(units() - 1);
}

bool SemInternal::try_p(const void*) {
    if (fastTakeExclusive()) return true;
    ParkingStripe& s = stripe();
    StripeHold h(s);
    Section under(*this, s);
    if (under.waitingWriters() > 0 || !exclusiveOpen()) return false;
    setUnits(units() - 1);
    return true;
}

void SemInternal::pr(const void*) {
    if (fastTakeShared()) return;
    ParkingStripe& s = stripe();
    StripeHold h(s);
    Section under(*this, s);
    if (!sharedOpen(under)) waitShared(under, false);
    takeShared();
}

void SemInternal::pr_nested(const void*) {
    if (fastTakeShared()) return;
    ParkingStripe& s = stripe();
    StripeHold h(s);
    Section under(*this, s);
    if (readers() == 0 && !sharedOpen(under)) waitShared(under, false);
    takeShared();
}

void SemInternal::pr_promote(const void* who) {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    Section under(*this, s);
    if (!sharedOpen(under) || under.promotableHeld()) waitShared(under, true);
    takeShared();
    under.entry().promotable_owner = who;
}

int SemInternal::v(const void* who) {
    if (int result; fastRelease(result)) return result;
    ParkingStripe& s = stripe();
    Wake whom;
    {
        StripeHold h(s);
        Section under(*this, s);
        if (readers() > 0) {
            if (under.promotableHeld() && under.promotableOwner() == who) under.endPromotableHold();
            setReaders(readers() - 1);
            if (readers() == 0) {
                setUnits(units() + 1);
                under.endPromotableHold();
            }
        } else if (mayRelease(units())) {
            setUnits(units() + 1);   // frees an exclusive hold, or counts a signal
        } else {
            return -1;   // releasing a free lock would let two holders in
        }
        whom = whomToWake(under);
    }
    wake(s, whom);
    return 0;
}

int SemInternal::promote(const void*) {
    ParkingStripe& s = stripe();
    Wake whom;
    {
        StripeHold h(s);
        Section under(*this, s);
        if (!under.promotableHeld() || readers() == 0) return -1;
        if (readers() > 1) {
            ++under.entry().waiting_writers;
            while (readers() > 1) pthread_cond_wait(&s.writers, &s.mutex);
            --under.entry().waiting_writers;
        }
        setReaders(0);   // the shared unit becomes the exclusive one: value stays
        under.endPromotableHold();
        whom = whomToWake(under);
    }
    wake(s, whom);
    return 0;
}

int SemInternal::demote(const void* who) {
    ParkingStripe& s = stripe();
    Wake whom;
    {
        StripeHold h(s);
        Section under(*this, s);
        if (!exclusive()) return -1;
        setReaders(1);
        under.entry().promotable_owner = who;
        whom = whomToWake(under);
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

// Under the stripe mutex, which every change of the entry holds; the bit
// need not be set to read it.
int SemInternal::waitingWriters() const {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    const ParkedLock* entry = s.find(this);
    return entry ? entry->waiting_writers : 0;
}

int SemInternal::waitingReaders() const {
    ParkingStripe& s = stripe();
    StripeHold h(s);
    const ParkedLock* entry = s.find(this);
    return entry ? entry->waiting_readers : 0;
}
