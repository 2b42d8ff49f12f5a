#ifndef CM_MACHINESTARTERROOMS_H
#define CM_MACHINESTARTERROOMS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/BitVector.h"
#include "util/SpaceValues.h"

class cmMachine;

// Which machines of the cluster's server path have an ordinary starter free
// (fewer ordinary tasks than starters) at each space of the time line, and
// which run under an exclusive policy, by machine index. The free-starter
// count before a probe's walk counts machines with room for the step's
// fewest initiators over the window, and every exclusive machine: every
// machine it counts is in this index at each of the window's spaces, so it
// reads only those in the sets of the spaces it samples and finds the
// others full unread.
//
// The index is a time-line amount, so a space that joins, moves or leaves
// the line reads what every machine's own amount reads there. It is kept
// exact by the bookings that change a machine's ordinary tasks at given
// spaces (noteChange, with the machine's free starters before and after
// each), made afresh from the machines once it is stale: after forget() (a
// machine's starters, policy or real tasks changed outside those bookings)
// or when the server path is no longer the one it was made from (a machine
// added or taken off; a machine only moved to another place keeps it).
//
// Bookings run on the dispatching thread and on pool threads; the index's
// mutex is a leaf (docs/locks.md): held only around its own sets.
class MachineStarterRooms {
public:
    // While one lives on a thread, the changes noted on that thread are
    // kept and made when the outermost one ends, each run of them over the
    // same spaces and the same way as one change of the line: a booking of
    // many machines at one space then pins and merges that space once
    // instead of once a machine. The sets end as the changes one by one
    // leave them (each machine has its own bit, and a change sets or clears
    // it). The thread holds the write locks of the machines it books from
    // before the batch begins until after it ends, so that a making reads
    // each machine either before its change and the note or after both.
    class Batch {
    public:
        explicit Batch(MachineStarterRooms& rooms);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        MachineStarterRooms& rooms_;
    };

    // Machine m's ordinary tasks changed at spaces first .. first + count - 1;
    // free_before[j] and free_after[j] are its free starters at space
    // first + j before and after the change. Only a machine of the server
    // path is indexed.
    void noteChange(const cmMachine& m, int first, const int* free_before, const int* free_after, size_t count);
    // The path of stamp `path_stamp_before` took `path_stamp_after` with
    // the same machines, only their places moved (a machine refiled under
    // its write lock): the sets, by machine index, stay as they are.
    void pathRefiled(uint64_t path_stamp_before, uint64_t path_stamp_after);
    // The machines' starters or tasks changed otherwise: made afresh before
    // its next use.
    void forget();

    // The machines of the path with that stamp that have a starter free at
    // `space`, and the exclusive ones; none while stale.
    std::optional<BitVector> mayCountAt(int space, uint64_t path_stamp) const;
    // The machines of that path that are exclusive or have a starter free
    // at each of `spaces`; none while stale.
    std::optional<BitVector> mayCountAtEach(const std::vector<int>& spaces, uint64_t path_stamp) const;
    // How many machines of `among` are exclusive or have a starter free at
    // each of `spaces` of the path with that stamp, counted up to `needed`
    // (their number while it is below, else `needed`); none while stale. A
    // machine with room for a task over a window has a starter free at
    // each of its spaces, so no count over a window that holds them counts
    // more of `among`.
    std::optional<int> mayCountAtEvery(const std::vector<int>& spaces, uint64_t path_stamp, const BitVector& among,
                                       int needed) const;

    // Made afresh from the machines of the path, each read under its shared
    // lock; the caller holds the path. Stays stale when a change came
    // between.
    void remake(const std::vector<cmMachine*>& path, uint64_t path_stamp);

private:
    // Machine `machine` gets (`room`) or loses its bit at spaces first..last.
    struct Flip {
        int machine;
        int first;
        int last;
        bool room;
    };
    // The flips noted on a thread and not made yet, and how many batches
    // are open on it: one list a thread, as the process has one index.
    struct Pending {
        std::vector<Flip> flips;
        int batches = 0;
    };
    static Pending& pending();
    // Makes the thread's pending flips under the mutex and forgets them.
    void makePending();

    // One space's set. The spaces and pins of the line that hold the same
    // bits share them: a pin copies a pointer, and a change copies the bits
    // only where it writes to a set another holds too. Each set keeps how
    // many bits it has set, so the count over a window starts from the
    // sparsest set and two sets with different counts compare unequal
    // without a bit read.
    // Used under the index's mutex only.
    class SharedSet {
    public:
        SharedSet() = default;
        explicit SharedSet(BitVector bits) : held_(std::make_shared<Held>(std::move(bits))) {}
        const BitVector& bits() const { return held_ ? held_->bits : none().bits; }
        int ones() const { return held_ ? held_->ones : 0; }
        // A bit that reads as asked already leaves the set, and whoever
        // shares it, as it was.
        void set(int index) {
            if (bits().test(index)) return;
            Held& held = own();
            held.bits.set(index);
            ++held.ones;
        }
        void clear(int index) {
            if (!bits().test(index)) return;
            Held& held = own();
            held.bits.clear(index);
            --held.ones;
        }
        bool operator==(const SharedSet& o) const {
            return held_ == o.held_ || (ones() == o.ones() && bits() == o.bits());
        }

    private:
        struct Held {
            explicit Held(BitVector b) : ones(b.ones()), bits(std::move(b)) {}
            int ones;
            BitVector bits;
        };
        Held& own() {
            if (!held_ || held_.use_count() > 1) held_ = std::make_shared<Held>(held_ ? *held_ : none());
            return *held_;
        }
        static const Held& none() {
            static const Held empty{BitVector()};
            return empty;
        }
        std::shared_ptr<Held> held_;
    };
    // How many machines of `among` are in every set of `every` or in the
    // exclusive ones, up to `needed`. Most sets are sparse: then only the
    // words where the fewest has members are read from the others, and the
    // words of the map where it has none are passed over.
    int onesAmongEveryFromFewest(const BitVector& among, const std::vector<const SharedSet*>& every,
                                 int needed) const;
    // The distinct sets of `spaces` (neighbours that share one set give it
    // once), into the thread's list.
    const std::vector<const SharedSet*>& setsAt(const std::vector<int>& spaces) const;
    static const SharedSet* fewestOf(const std::vector<const SharedSet*>& every);
    // Calls each_word(w, bits) for the words of the fewest set that hold
    // members, with the bits of word w set in `mask` and in every set of
    // `every`, until it answers false. Each word of the other sets is read
    // once, and none past the word that holds the fewest set's last member.
    template <class EachWord>
    static void walkCommonWords(const SharedSet& fewest, const std::vector<const SharedSet*>& every,
                                const BitVector* mask, EachWord each_word);
    // Whether the walk of the fewest set's members costs less than a fold
    // of every word of the map.
    bool walkFewest(const SharedSet& fewest, const BitVector& among) const {
        return !any_exclusive_ && static_cast<size_t>(fewest.ones()) <= among.wordCount();
    }

    // Machine m's rooms at each space in use into `per_space`; whether it is
    // exclusive.
    static bool readMachine(cmMachine* m, std::vector<BitVector>& per_space);

    mutable std::mutex lock_;
    bool kept_ = false;
    uint64_t path_stamp_ = 0;
    // Grows with every change the index did not follow: a making that began
    // before one does not stand.
    uint64_t changes_missed_ = 0;
    int bits_ = 0;
    BitVector exclusive_;
    bool any_exclusive_ = false;
    SpaceValues<SharedSet> rooms_{virtual_spaces()};
};

// The process's index (the cluster of its server path).
MachineStarterRooms& machine_starter_rooms();

#endif
