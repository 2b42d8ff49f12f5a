// The index of machines with an ordinary starter free, space by space: the
// bookings' changes, and its making from the machines.
#include "cmMachineStarterRooms.h"

#include <algorithm>
#include <bit>

#include "cmMachine.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

bool has_room(int free_starters) { return free_starters >= 1; }

}  // namespace

void MachineStarterRooms::noteChange(const cmMachine& m, int first, const int* free_before, const int* free_after,
                                     size_t count) {
    // Most bookings leave every space's room as it was: no lock for them.
    bool flips = false;
    for (size_t j = 0; j < count && !flips; ++j) flips = has_room(free_before[j]) != has_room(free_after[j]);
    if (!flips || !m.flagIsSet(cmMachine::ON_SERVERPATH)) return;
    // Each run of neighbouring spaces that flip the same way is one change
    // of the line: its two pins and its merge of repeats are paid once.
    Pending& kept = pending();
    for (size_t j = 0; j < count;) {
        const bool after = has_room(free_after[j]);
        if (has_room(free_before[j]) == after) {
            ++j;
            continue;
        }
        size_t end = j + 1;
        while (end < count && has_room(free_before[end]) != after && has_room(free_after[end]) == after) ++end;
        kept.flips.push_back({m.index_number, first + static_cast<int>(j), first + static_cast<int>(end) - 1, after});
        j = end;
    }
    if (kept.batches == 0) makePending();
}

MachineStarterRooms::Pending& MachineStarterRooms::pending() {
    thread_local Pending kept;
    return kept;
}

void MachineStarterRooms::makePending() {
    std::vector<Flip>& flips = pending().flips;
    if (flips.empty()) return;
    std::lock_guard<std::mutex> hold(lock_);
    // A making under way may have read a machine before its change; a
    // machine past the sets joined the path since the making.
    const bool outside = std::any_of(flips.begin(), flips.end(), [this](const Flip& f) { return f.machine >= bits_; });
    if (!kept_ || outside) {
        kept_ = false;
        ++changes_missed_;
        flips.clear();
        return;
    }
    for (size_t j = 0; j < flips.size();) {
        const Flip& run = flips[j];
        size_t end = j + 1;
        while (end < flips.size() && flips[end].first == run.first && flips[end].last == run.last &&
               flips[end].room == run.room)
            ++end;
        rooms_.change(run.first, run.last, [&](SharedSet& rooms) {
            for (size_t k = j; k < end; ++k) {
                if (run.room)
                    rooms.set(flips[k].machine);
                else
                    rooms.clear(flips[k].machine);
            }
        });
        j = end;
    }
    flips.clear();
}

MachineStarterRooms::Batch::Batch(MachineStarterRooms& rooms) : rooms_(rooms) { ++pending().batches; }

MachineStarterRooms::Batch::~Batch() {
    if (--pending().batches == 0) rooms_.makePending();
}

void MachineStarterRooms::pathRefiled(uint64_t path_stamp_before, uint64_t path_stamp_after) {
    std::lock_guard<std::mutex> hold(lock_);
    if (kept_ && path_stamp_ == path_stamp_before) path_stamp_ = path_stamp_after;
}

void MachineStarterRooms::forget() {
    std::lock_guard<std::mutex> hold(lock_);
    kept_ = false;
    ++changes_missed_;
}

std::optional<BitVector> MachineStarterRooms::mayCountAt(int space, uint64_t path_stamp) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!kept_ || path_stamp_ != path_stamp) return std::nullopt;
    BitVector may = rooms_.at(space).bits();
    // Without an exclusive machine the space's set is the answer, shared
    // rather than copied.
    if (any_exclusive_) may |= exclusive_;
    return may;
}

std::optional<BitVector> MachineStarterRooms::mayCountAtEach(const std::vector<int>& spaces,
                                                             uint64_t path_stamp) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!kept_ || path_stamp_ != path_stamp) return std::nullopt;
    const std::vector<const SharedSet*>& every = setsAt(spaces);
    if (every.empty()) return BitVector(bits_, 1);
    const SharedSet& fewest = *fewestOf(every);
    // A single set is the answer, shared rather than copied.
    BitVector may = fewest.bits();
    if (every.size() > 1 && walkFewest(fewest, may)) {
        may = BitVector(bits_, 0);
        walkCommonWords(fewest, every, nullptr, [&may](size_t w, uint32_t bits) {
            for (; bits; bits &= bits - 1)
                may.set(static_cast<int>(w * 32 + static_cast<size_t>(std::countr_zero(bits))));
            return true;
        });
    } else {
        for (const SharedSet* rooms : every)
            if (rooms != &fewest) may &= rooms->bits();
    }
    if (any_exclusive_) may |= exclusive_;
    return may;
}

std::optional<int> MachineStarterRooms::mayCountAtEvery(const std::vector<int>& spaces, uint64_t path_stamp,
                                                        const BitVector& among, int needed) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (!kept_ || path_stamp_ != path_stamp) return std::nullopt;
    const std::vector<const SharedSet*>& every = setsAt(spaces);
    if (every.empty()) return BitVector::onesAmongEveryOr(among, {}, exclusive_, needed);
    return onesAmongEveryFromFewest(among, every, needed);
}

const std::vector<const MachineStarterRooms::SharedSet*>& MachineStarterRooms::setsAt(
    const std::vector<int>& spaces) const {
    // Neighbouring spaces that hold the same bits share one set: it is
    // read once. Kept per thread, as a probe asks this every time.
    thread_local std::vector<const SharedSet*> every;
    every.clear();
    for (int space : spaces) {
        const SharedSet* rooms = &rooms_.at(space);
        if (every.empty() || &every.back()->bits() != &rooms->bits()) every.push_back(rooms);
    }
    return every;
}

const MachineStarterRooms::SharedSet* MachineStarterRooms::fewestOf(const std::vector<const SharedSet*>& every) {
    return *std::min_element(every.begin(), every.end(),
                             [](const SharedSet* a, const SharedSet* b) { return a->ones() < b->ones(); });
}

int MachineStarterRooms::onesAmongEveryFromFewest(const BitVector& among, const std::vector<const SharedSet*>& every,
                                                  int needed) const {
    const SharedSet& fewest = *fewestOf(every);
    // The fold reads every word of the map from each set; the walk reads
    // the others' words only where the fewest set has members.
    if (!walkFewest(fewest, among)) {
        thread_local std::vector<const BitVector*> sets;
        sets.clear();
        for (const SharedSet* rooms : every) sets.push_back(&rooms->bits());
        return BitVector::onesAmongEveryOr(among, sets, exclusive_, needed);
    }
    if (needed <= 0) return 0;
    int n = 0;
    walkCommonWords(fewest, every, &among, [&n, needed](size_t, uint32_t bits) {
        n += BitVector::onesIn(bits, 0);
        return n < needed;
    });
    return std::min(n, needed);
}

template <class EachWord>
void MachineStarterRooms::walkCommonWords(const SharedSet& fewest, const std::vector<const SharedSet*>& every,
                                          const BitVector* mask, EachWord each_word) {
    const BitVector& lead = fewest.bits();
    int members_left = fewest.ones();
    // The search for the next member passes the empty words; the members of
    // the word it lands in are taken together.
    for (int member = lead.firstSet(); member >= 0;) {
        const size_t w = static_cast<size_t>(member) >> 5;
        uint32_t bits = lead.word(w);
        members_left -= BitVector::onesIn(bits, 0);
        if (mask) bits &= mask->word(w);
        for (auto rooms = every.begin(); bits && rooms != every.end(); ++rooms)
            if (*rooms != &fewest) bits &= (*rooms)->bits().word(w);
        if (bits && !each_word(w, bits)) return;
        member = members_left > 0 ? lead.nextSet(static_cast<int>((w + 1) * 32)) : -1;
    }
}

bool MachineStarterRooms::readMachine(cmMachine* m, std::vector<BitVector>& per_space) {
    LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
    for (size_t v = 0; v < per_space.size(); ++v)
        if (has_room(m->max_starters - m->tasks_running.getVirtual(static_cast<int>(v))))
            per_space[v].set(m->index_number);
    const bool exclusive = m->isExclusive();
    LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    return exclusive;
}

void MachineStarterRooms::remake(const std::vector<cmMachine*>& path, uint64_t path_stamp) {
    uint64_t missed = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        kept_ = false;
        missed = changes_missed_;
    }
    int bits = 1;
    for (cmMachine* m : path) bits = std::max(bits, m->index_number + 1);
    // The spaces in use: the line changes only on this thread, as the
    // bookings that follow it do.
    std::vector<BitVector> per_space(static_cast<size_t>(virtual_spaces().getNumberVirtualSpaces()), BitVector(bits, 0));
    BitVector exclusive(bits, 0);
    for (cmMachine* m : path)
        if (m->flagIsSet(cmMachine::ON_SERVERPATH) && readMachine(m, per_space)) exclusive.set(m->index_number);
    std::lock_guard<std::mutex> hold(lock_);
    if (missed != changes_missed_) return;
    rooms_ = SpaceValues<SharedSet>(virtual_spaces(), SharedSet(BitVector(bits, 0)));
    // Space by space in order: a space not yet written reads the one
    // before it, and a change of one space keeps the next one as it was.
    for (size_t v = 0; v < per_space.size(); ++v) {
        const int space = static_cast<int>(v);
        if (rooms_.at(space).bits() != per_space[v])
            rooms_.change(space, space, [&](SharedSet& rooms) { rooms = SharedSet(per_space[v]); });
    }
    bits_ = bits;
    any_exclusive_ = exclusive.anySet();
    exclusive_ = std::move(exclusive);
    path_stamp_ = path_stamp;
    kept_ = true;
}

MachineStarterRooms& machine_starter_rooms() {
    static MachineStarterRooms rooms;
    return rooms;
}
