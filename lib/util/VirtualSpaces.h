#ifndef CV_UTIL_VIRTUALSPACES_H
#define CV_UTIL_VIRTUALSPACES_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "util/Vector.h"

// The backfill scheduler's time line: space 0 is now, every later space a
// future instant it plans for. The time of a space is stored by slot, and
// `vs_map` maps a space number to its slot, so a space's number can change
// without its time moving.
//
// Every position of `vs_map` also carries a mark: a name of the space that
// the per-space amounts (see SpaceValues) key their values by. Marks are
// kept in the order of the positions by an order label; a space that joins
// the line gets a new mark placed right after its predecessor's and before
// every other mark, so an amount that never wrote it reads its
// predecessor's value. Joining the line therefore costs no amount anything.
// A mark that leaves the line stays in the order (amounts may still hold a
// value under it that the following space reads) until the line is reset.
//
// One thread at a time changes the line (the cycle's): every change takes
// the line's lock exclusively and makes the changing thread the line's owner.
// The owner reads the line without a lock, so the cycle's reads cost no lock;
// any other thread (a machine's amounts are made and changed where its report
// arrives, a query reads them) reads the line inside a Reading, which holds
// the lock shared. The fields are public for reading; they are written only
// through the accessors.
class VirtualSpaces {
public:
    using Mark = uint32_t;

    // While it lives the line does not change under this thread's reads.
    // Nested Readings of one thread hold the lock once.
    class Reading {
    public:
        explicit Reading(const VirtualSpaces& vs) : counted_(!vs.ownedHere()) {
            if (!counted_) return;
            if (depth_++ == 0) {
                lock_ = &vs.line_lock_;
                lock_->lock_shared();
            }
        }
        ~Reading() {
            if (!counted_) return;
            --depth_;
            if (lock_) lock_->unlock_shared();
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        static inline thread_local int depth_ = 0;
        const bool counted_;  // not the owner: counted in depth_
        std::shared_mutex* lock_ = nullptr;
    };

    VirtualSpaces();

    Vector<long> systemTimeAtVirtualSpace;  // time of each slot, seconds since the epoch
    Vector<int> vs_map;                     // space number -> slot
    Vector<int> free_vs_map_addr;           // stack of slots free for reuse
    // Read by amounts on any thread (the defaults of their real forms).
    std::atomic<int> currentVirtualSpace;
    std::atomic<int> lastInterferingVirtualSpace;
    // Spaces in use; entries of vs_map from here on are allocated but idle.
    int numberVirtualSpaces;

    int getCurrentVirtualSpace() const { return currentVirtualSpace.load(std::memory_order_relaxed); }
    void setCurrentVirtualSpace(int v) { currentVirtualSpace.store(v, std::memory_order_relaxed); }
    int getLastInterferingVirtualSpace() const { return lastInterferingVirtualSpace.load(std::memory_order_relaxed); }
    void setLastInterferingVirtualSpace(int v) { lastInterferingVirtualSpace.store(v, std::memory_order_relaxed); }
    int getNumberVirtualSpaces() const { return numberVirtualSpaces; }
    int getAllocatedVirtualSpaces() const { return vs_map.size(); }

    // Allocates map entries until there are n (the map never shrinks). A
    // space that comes into use this way reads its predecessor's amounts.
    void setNumberVirtualSpaces(int n);

    // Appends one map entry: a reused slot from the free stack, else a new one.
    void push_back();

    // A fresh time line holding space 0 alone, mapped to slot 0. Amounts
    // written on the line before keep only their space 0 value.
    void initialize();

    // One more space in use, placed at `position` (1 .. n): the spaces from
    // there on move up one number. It takes the slot parked at position n
    // (or a new one) and reads its predecessor's amounts.
    void insertSpace(int position);
    // Space `position` (1 .. n-1) leaves the line; the following spaces move
    // down one number and keep their amounts. Its slot is parked at
    // position n-1 (the new n), where the next inserted space takes it.
    void removeSpace(int position);
    // Space `from` (1 .. n-1) takes number `to` (1 .. n-1), the spaces
    // between shift by one; unless the two are equal the space starts from
    // its new predecessor's amounts (the state at its new place on the line).
    void shiftSpace(int from, int to);

    // The slot of space v, or -1 for a space the map has no entry for
    // (reading does not extend the map: new entries would hold no slot).
    int vsMap(int v) const { return v >= 0 && v < vs_map.size() ? vs_map[v] : -1; }
    // Writing past the end first gives the skipped spaces slots of their own.
    void vsMap(int v, int slot);

    long getTimeAtVirtualSpace(int v) {
        // The owner's read of a mapped, timed space is two array reads, made
        // where it is called; any other read takes the checked, locked form,
        // kept out of line so that the fast read stays small enough to inline.
        if (ownedHere() && v >= 0 && v < vs_map.size()) {
            const int slot = std::as_const(vs_map)[v];
            if (slot >= 0 && slot < systemTimeAtVirtualSpace.size())
                return std::as_const(systemTimeAtVirtualSpace)[slot];
        }
        return readTimeAt(v);
    }
    // The times of the spaces from `first` (0 or more) on, in the order of
    // their numbers, each handed to `visit(v, t)` until it answers false or
    // the spaces in use end: one pass straight over the arrays, under one
    // Reading, rather than a checked read a space. `visit` does not change
    // the line.
    template <class Visit>
    void visitTimesFrom(int first, Visit&& visit) {
        Reading reading(*this);
        const int n = numberVirtualSpaces;
        const int mapped = std::min(n, vs_map.size());
        const int* map = mapped > 0 ? &std::as_const(vs_map)[0] : nullptr;
        const long* times = nullptr;
        int timed = 0;
        const auto see_times = [&] {
            timed = systemTimeAtVirtualSpace.size();
            times = timed > 0 ? &std::as_const(systemTimeAtVirtualSpace)[0] : nullptr;
        };
        see_times();
        for (int v = first; v < n; ++v) {
            const int slot = v < mapped ? map[v] : -1;
            if (slot >= 0 && slot < timed) {
                if (!visit(v, static_cast<time_t>(times[slot]))) return;
                continue;
            }
            // A space without a map entry or a slot without a time takes the
            // checked read (fatal, or giving the slot its time and so maybe
            // moving the times).
            const long t = timeAt(v);
            see_times();
            if (!visit(v, static_cast<time_t>(t))) return;
        }
    }
    void setTimeAtVirtualSpace(int v, long t);
    long getTimeAtCurrentVirtualSpace() { return getTimeAtVirtualSpace(currentVirtualSpace); }
    void setTimeAtCurrentVirtualSpace(long t) { setTimeAtVirtualSpace(currentVirtualSpace, t); }

    // The last space whose time lies before `end`; 0 when even space 0 does
    // not. Times never decrease with the space number: a binary search.
    int computeLastInterferingVirtualSpace(time_t end);

    // The slot of a space that must have one (every write of per-space
    // data); a space without one is a caller's fault that would otherwise
    // read or clobber another's data, and is fatal.
    int mappedSlot(int v) {
        const int slot = vsMap(v);
        if (slot < 0) noSlot(v);
        return slot;
    }
    // Fatal unless every space from `first` to `last` has a map entry.
    void requireMapped(int first, int last) {
        if (last >= vs_map.size()) noSlot(first > vs_map.size() ? first : vs_map.size());
        if (first < 0) noSlot(first);
    }

    // The mark of the space at a position of the map (mark 0 is space 0's).
    Mark markAt(int position) const { return marks_[position]; }
    // Marks compare by their label: a larger label lies later on the line.
    uint64_t labelOf(Mark m) const { return labels_[m]; }
    // Does some position of the map hold the mark? A mark that left the
    // line may still key values, which the spaces after it may not read.
    bool onLine(Mark m) const { return holders_[m] != 0; }
    // Changes whenever the line is reset: values kept under marks of an
    // older line no longer belong to any space.
    // Read by values made on any thread (a machine's amounts are made where
    // its report arrives) while the negotiator thread resets the line.
    uint32_t lineEpoch() const { return epoch_.load(std::memory_order_relaxed); }
    // Marks ever handed out on this line, in use or left behind.
    size_t marksOnLine() const { return labels_.size(); }

private:
    // Held by every change of the line; makes the calling thread its owner.
    class Changing {
    public:
        explicit Changing(VirtualSpaces& vs) : hold_(vs.line_lock_) {
            vs.owner_.store(&thread_token_, std::memory_order_relaxed);
        }

    private:
        std::unique_lock<std::shared_mutex> hold_;
    };
    // A thread is named by the address of its own token: cheaper to compare
    // on every read than a thread id.
    static inline thread_local const char thread_token_ = 0;
    bool ownedHere() const { return owner_.load(std::memory_order_relaxed) == &thread_token_; }

    // The unlocked forms of the changes, for changes made of other changes.
    void reset();
    void useSpaces(int n);
    void appendEntry();
    long timeAt(int v) { return systemTimeAtVirtualSpace[mappedSlot(v)]; }
    // The checked read of a space's time, inside a Reading.
    long readTimeAt(int v);
    // computeLastInterferingVirtualSpace's search when every space in use
    // has a map entry: the first space whose time is not before `end`.
    int firstMappedNotBefore(time_t end);

    // A slot never used before starts at time 0 rather than an undefined one.
    void defineTimesUpTo(int slot) {
        while (systemTimeAtVirtualSpace.size() <= slot) systemTimeAtVirtualSpace[systemTimeAtVirtualSpace.size()] = 0;
    }
    // A new mark right after `m` and before every other mark.
    Mark markAfter(Mark m);
    // Makes room after `m` by spreading the labels of the marks around it,
    // keeping their order.
    void relabelAround(Mark m);
    // Gives the marks from `from` up to (not including) `to` in order the
    // labels first, first + step, ...
    void spread(Mark from, Mark to, uint64_t first, uint64_t step);
    void appendMark();
    // Position `position` of the map holds `mark` from now on.
    void placeMark(int position, Mark mark);
    [[noreturn]] void noSlot(int v) const;

    std::vector<Mark> marks_;        // position of vs_map -> mark
    std::vector<uint64_t> labels_;   // mark -> order label
    std::vector<uint32_t> holders_;  // mark -> positions of the map holding it
    // Every mark of this line in the order of their labels, as a list linked
    // through the marks: the mark after a mark and a run around it are found
    // without a search. Mark 0 comes first; kNoMark ends the list both ways.
    static constexpr Mark kNoMark = UINT32_MAX;
    std::vector<Mark> next_;  // mark -> the mark with the next larger label
    std::vector<Mark> prev_;  // mark -> the mark with the next smaller label
    std::atomic<uint32_t> epoch_{0};
    mutable std::shared_mutex line_lock_;
    // The thread that last changed the line; none until the first change
    // after construction, so no thread reads unlocked before it owns the line.
    std::atomic<const char*> owner_{nullptr};
};

// The process-wide time line, made on first use. Inline: the cycle asks for
// it millions of times.
inline VirtualSpaces& virtual_spaces() {
    static VirtualSpaces spaces;
    return spaces;
}

#endif
