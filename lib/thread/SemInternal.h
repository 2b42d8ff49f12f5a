#ifndef CV_THREAD_SEMINTERNAL_H
#define CV_THREAD_SEMINTERNAL_H

#include <atomic>
#include <cstdint>

#include "util/string.h"

struct ParkingStripe;

// The read/write semaphore behind every Semaphore.
//
// `value` counts free units: a lock starts at 1 (free). An exclusive holder
// takes one unit; the shared holders together take one unit, so a lock held
// either way shows value 0. `reader_count` is the number of shared holders.
// A semaphore built with value 0 and no readers is taken by nobody: p()
// waits until some thread's v() frees it.
//
// Writers are preferred: once a writer (or a promotion) waits, new shared
// requests wait behind it, so a steady stream of readers cannot starve it.
// Consequently a thread that already holds a lock shared must not ask for it
// shared again while a writer may be waiting.
//
// Holders are identified by an opaque pointer (the Thread on whose behalf
// the lock is taken). Ownership is never checked: any thread may release a
// hold, as completion semaphores and reader barriers require.
//
// Only one promotable shared hold exists at a time; it coexists with plain
// shared holders and is the only hold that may be promoted, so two promotions
// can never wait for each other.
//
// The object holds only the lock's free units and shared holders, its
// release limit and the 32-bit id its Semaphore is known by (16 bytes in
// all, held inline by the Semaphore). The mutex that guards the waits, the
// condition variables that waiters sleep on, and the lock's blocked
// requests and promotable holder are its parking stripe's, chosen by this
// object's address and shared with other locks (thread/ParkingTable.h):
// the stripe keeps an entry for the lock from its first blocked request or
// promotable hold until the last of them has gone.
//
// The free units and the shared holders sit in one atomic word with a bit
// that says whether the stripe mutex is needed: it is set while any request
// of this lock waits, while a promotable shared hold exists, and while an
// operation under the mutex runs. With the bit clear, p(), pr(), pr_nested()
// and try_p() of an open lock, and v(), change the word by one
// compare-and-swap and take no mutex: nobody waits, so nobody is to be
// woken. Every other operation takes the stripe mutex,
// and no other lock, for its duration, sets the bit while it runs, and lets
// the mutex go while it waits. Outside such an operation the bit is set
// exactly while the stripe keeps an entry for the lock. The object may be
// destroyed as soon as nobody holds or waits for it: a release does not
// touch it once its swap succeeded or it has let the stripe mutex go.
// Destroying it while a request waits or a promotable hold exists is a
// fault, fatal in debug builds; otherwise its entry is given up with it, so
// that a lock built later at its address starts with none.
class SemInternal {
public:
    // `lock_id` is only kept, for lockId(): a Semaphore's id, 0 for a
    // semaphore used on its own.
    SemInternal(int initial, int readers, bool tally, unsigned int lock_id = 0);
    ~SemInternal() {
        if (word_.load(std::memory_order_relaxed) & kUnderMutex) dropEntryOnDestruction();
    }
    SemInternal(const SemInternal&) = delete;
    SemInternal& operator=(const SemInternal&) = delete;

    void p(const void* who);
    // An exclusive hold when the lock is free now; false, and nothing
    // taken, when it is held or a writer waits for it.
    bool try_p(const void* who);
    void pr(const void* who);
    // A further shared hold by a thread that already holds the lock shared:
    // joins at once, even past waiting writers.
    void pr_nested(const void* who);
    // `who` is never null: the promotable hold is known by its holder.
    void pr_promote(const void* who);
    // 0 when a hold was released; -1 when the lock was already free.
    int v(const void* who);
    // 0 when the promotable shared hold became exclusive; -1 when there is
    // no promotable shared hold.
    int promote(const void* who);
    // 0 when the exclusive hold became a promotable shared hold; -1 when the
    // lock is not held exclusively. `who` is never null.
    int demote(const void* who);

    unsigned int lockId() const { return lock_id_; }

    // "Unlocked (value = 1)", "Locked Exclusive (value = 0)",
    // "Shared Lock (value = 0)".
    string state() const;

    // Requests blocked now: exclusive ones (promotions included) and shared ones.
    int waitingWriters() const;
    int waitingReaders() const;

    // The free units and the shared holders now, for diagnostics.
    int value() const;
    int readerCount() const;

    // The swaps without the stripe mutex, inline for the callers that try
    // them before the operations above (which try them again): true when
    // done, false when nothing changed and the operation must be made under
    // the mutex (the bit is set, or the lock is not open for it).
    // `result` is v()'s answer.
    bool fastTakeShared();
    bool fastTakeExclusive();
    bool fastRelease(int& result);

private:
    // Whom a change of the counters may let in.
    enum class Wake { kNobody, kWriters, kReaders };
    class Section;

    ParkingStripe& stripe() const;

    // The word: units in the low 32 bits, shared holders above them, and
    // the bit that sends every operation to the stripe mutex.
    static constexpr uint64_t kUnderMutex = uint64_t(1) << 63;
    static constexpr int kReaderShift = 32;
    static constexpr uint64_t kReaderMask = (uint64_t(1) << 31) - 1;
    static uint64_t word(int units, int readers) {
        return static_cast<uint32_t>(units) | (static_cast<uint64_t>(readers) << kReaderShift);
    }
    static int unitsOf(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w)); }
    static int readersOf(uint64_t w) { return static_cast<int>((w >> kReaderShift) & kReaderMask); }

    // The counters, read and written under the stripe mutex while the bit
    // is set (Section): no swap changes the word then.
    int units() const { return unitsOf(word_.load(std::memory_order_relaxed)); }
    int readers() const { return readersOf(word_.load(std::memory_order_relaxed)); }
    void setUnits(int units) { word_.store(word(units, readers()) | kUnderMutex, std::memory_order_relaxed); }
    void setReaders(int readers) { word_.store(word(units(), readers) | kUnderMutex, std::memory_order_relaxed); }
    // Whether a release may give back one more unit: a tally counts without
    // limit, a lock or a signal up to its initial value.
    bool mayRelease(int units) const { return max_value_ == kTally || units < max_value_; }

    bool exclusive() const { return units() <= 0 && readers() == 0; }
    bool exclusiveOpen() const { return units() > 0 && readers() == 0; }
    bool sharedOpen(const Section& under) const;   // a new shared hold may start now
    void waitShared(Section& under, bool promotable);
    void takeShared();
    static Wake whomToWake(const Section& under);
    static void wake(ParkingStripe& stripe, Wake whom);
    void dropEntryOnDestruction();

    // The limit of a tally, which has none.
    static constexpr int kTally = -1;

    std::atomic<uint64_t> word_;
    // The units a release may give back up to (at least 1), or kTally.
    const int max_value_;
    const unsigned int lock_id_;
};

// A shared hold starts when the lock is free or held shared. With the bit
// clear nobody waits, so the preference for waiting writers has nothing to
// hold back, and a nested hold starts as any other does.
inline bool SemInternal::fastTakeShared() {
    uint64_t w = word_.load(std::memory_order_relaxed);
    for (;;) {
        if (w & kUnderMutex) return false;
        const int units = unitsOf(w), readers = readersOf(w);
        if (readers == 0 && units <= 0) return false;
        const uint64_t next = word(readers == 0 ? units - 1 : units, readers + 1);
        if (word_.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
}

inline bool SemInternal::fastTakeExclusive() {
    uint64_t w = word_.load(std::memory_order_relaxed);
    for (;;) {
        if (w & kUnderMutex) return false;
        const int units = unitsOf(w), readers = readersOf(w);
        if (readers > 0 || units <= 0) return false;
        if (word_.compare_exchange_weak(w, word(units - 1, 0), std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
}

// With the bit clear no promotable hold exists and nobody waits: a release
// gives its unit back and wakes nobody.
inline bool SemInternal::fastRelease(int& result) {
    uint64_t w = word_.load(std::memory_order_relaxed);
    for (;;) {
        if (w & kUnderMutex) return false;
        const int units = unitsOf(w), readers = readersOf(w);
        uint64_t next;
        if (readers > 0)
            next = readers == 1 ? word(units + 1, 0) : word(units, readers - 1);
        else if (mayRelease(units))
            next = word(units + 1, 0);
        else {
            result = -1;   // releasing a free lock would let two holders in
            return true;
        }
        if (word_.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed)) {
            result = 0;
            return true;
        }
    }
}

#endif
