// The backfill scheduler's time line: adding, moving and removing the
// virtual spaces of a dispatching cycle and finding the last space a step's
// run reaches. The spaces themselves are the core library's VirtualSpaces;
// the cycle's allocations name the space they occupy and follow it when its
// number changes. The per-space amounts are kept sparsely, so a new space
// costs no amount anything: it reads its predecessor's until written.
// Renumbering the allocations and asking whether a space is occupied scan
// the allocation list, unless the allocation index is open over it (a
// top-dog search, the restoring of the persistent top dogs): then they ask
// the index, which debug builds check against the list at every answer.
#include <climits>

#include "ClusterAvailabilityVSpace.h"
#include "Hard.h"
#include "ResourceAllocation.h"
#include "SchedulingServices.h"
#include "SearchCounts.h"
#include "WindowKeeper.h"
#include "base/NotYetBuilt.h"
#include "steps/cmStep.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

// Replaying what starts or ends between a moved space's two times is the
// cluster availability space's work; without one a move only re-places
// the space.
NotYetBuilt availability_replay{"Hard::moveVirtualSpace: the cluster availability space's replay"};

SimpleVector<ResourceAllocation*>* allocations() {
    SchedulingServices* services = SchedulingServices::current();
    return services ? &services->resourceAllocations() : nullptr;
}

// Times never decrease with the space number, so the spaces a move passes
// and the place of a new space are found by halving rather than one by one:
// a top-dog search's probe passes hundreds of spaces per move on a long
// line, and each search adds its probe near the line's start.

// The last of the spaces after `from` (up to n - 1) whose time is not
// later than t, when every one from `from` + 1 to it is so; else `from`.
int last_not_later_after(VirtualSpaces& vs, int from, int n, time_t t) {
    int low = from + 1;
    int high = n;  // becomes the first space after `from` later than t
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (vs.getTimeAtVirtualSpace(mid) <= t)
            low = mid + 1;
        else
            high = mid;
    }
    return low - 1;
}

// The first of the spaces 1 .. `from` - 1 later than t, when every one
// from it to `from` - 1 is so; else `from`.
int first_later_before(VirtualSpaces& vs, int from, time_t t) {
    int low = 1;
    int high = from;
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (vs.getTimeAtVirtualSpace(mid) > t)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

// Where a move of space cVS to new_T lands, found one space at a time;
// debug builds check the halving against it.
[[maybe_unused]] int landing_one_by_one(VirtualSpaces& vs, int cVS, int n, time_t old_T, time_t new_T) {
    int to = cVS;
    if (new_T > old_T) {
        while (to + 1 < n && vs.getTimeAtVirtualSpace(to + 1) <= new_T) to++;
    } else if (new_T < old_T) {
        while (to - 1 > 0 && vs.getTimeAtVirtualSpace(to - 1) > new_T) to--;
    }
    return to;
}

}  // namespace

void Hard::checkSpaceIndex([[maybe_unused]] const AllocationSpaceIndex::List& list) {
#ifndef NDEBUG
    if (!space_index.matches(list)) cvexcept("Hard: the allocation index no longer describes the allocation list");
#endif
}

void Hard::renumberAllocations(int first, int last, int by) {
    SimpleVector<ResourceAllocation*>* list = allocations();
    if (!list) return;
    if (space_index.describes(*list)) {
        space_index.renumber(first, last, by);
        checkSpaceIndex(*list);
        return;
    }
    for (int i = 0; i < list->size(); ++i) {
        ResourceAllocation* a = (*list)[i];
        if (a && a->virtual_space >= first && a->virtual_space <= last) a->virtual_space += by;
    }
}

bool Hard::isEmptyVirtualSpace(int cVS) {
    VirtualSpaces& vs = virtual_spaces();
    if (cVS <= 0 || cVS >= vs.getNumberVirtualSpaces()) return false;
    SimpleVector<ResourceAllocation*>* list = allocations();
    if (!list) return true;
    if (space_index.describes(*list)) {
        checkSpaceIndex(*list);
        return !space_index.occupied(cVS);
    }
    for (int i = 0; i < list->size(); ++i)
        if ((*list)[i] && (*list)[i]->virtual_space == cVS) return false;
    return true;
}

int Hard::addVirtualSpace(time_t vs_time) {
    VirtualSpaces& vs = virtual_spaces();
    if (vs_time < vs.getTimeAtVirtualSpace(0)) return -1;
    ++scheduling::search_counts().spaces_added;
    const int entry_current = vs.getCurrentVirtualSpace();
    // After every space whose time is not later than vs_time.
    const int n = vs.getNumberVirtualSpaces();
    const int i = first_later_before(vs, n, vs_time);
#ifndef NDEBUG
    int one_by_one = n;
    while (one_by_one > 1 && vs.getTimeAtVirtualSpace(one_by_one - 1) > vs_time) one_by_one--;
    if (i != one_by_one) cvexcept("Hard::addVirtualSpace: the time line's times decrease before V%d", one_by_one);
#endif
    renumberAllocations(i, INT_MAX, 1);
    vs.insertSpace(i);
    vs.setCurrentVirtualSpace(i);
    vs.setLastInterferingVirtualSpace(i);
    // The new space starts as a copy of its predecessor, at its time, and
    // is then moved to its own time.
    vs.setTimeAtVirtualSpace(i, vs.getTimeAtVirtualSpace(i - 1));
    const int placed = moveVirtualSpace(i, vs_time);
    if (placed < 0) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity "
                 "violation. Aborting.\n");
        cvexcept("Hard::addVirtualSpace: the time line refused its new space V%d", i);
    }
    vs.setCurrentVirtualSpace(entry_current);
    vs.setLastInterferingVirtualSpace(entry_current);
    dprintfx(D_CM, "BF PR: VR add  V%d at time %ld\n", placed, static_cast<long>(vs_time));
    return placed;
}

int Hard::moveVirtualSpace(int cVS, time_t new_T) {
    if (refusesMove(cVS, new_T)) return -1;
    VirtualSpaces& vs = virtual_spaces();
    const long old_T = vs.getTimeAtVirtualSpace(cVS);
    int to = cVS;
    if (availability_space) {
        // The space moves it and replays what starts or ends on the way.
        WindowKeeper keep(vs, vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace());
        vs.setCurrentVirtualSpace(cVS);
        vs.setLastInterferingVirtualSpace(cVS);
        availability_space->setCurrentIndexNoUpdate(availability_space->computeIndexAtTime(old_T));
        availability_space->setCurrentIndex(availability_space->computeIndexAtTime(new_T), static_cast<int>(new_T));
        to = vs.getCurrentVirtualSpace();
        vs.setTimeAtVirtualSpace(to, new_T);
    } else {
        to = slideVirtualSpace(cVS, new_T);
        if (new_T != old_T) note_not_yet_built(availability_replay);
    }
    dprintfx(D_CM, "BF PR: VR move V%d at time %ld to V%d at time %ld\n", cVS, old_T, to, static_cast<long>(new_T));
    return to;
}

bool Hard::refusesMove(int cVS, time_t new_T) {
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.getNumberVirtualSpaces();
    const long now = vs.getTimeAtVirtualSpace(0);
    if (cVS < 0 || cVS >= n) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to %ld failed - virtual space is outside currently allocated range "
                 "[V%d, V%d]\n",
                 cVS, static_cast<long>(new_T), 0, n - 1);
        return true;
    }
    if (cVS == 0) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %ld failed - virtual space V0 is not allowed to be moved\n",
                 cVS, static_cast<long>(new_T));
        return true;
    }
    if (!isEmptyVirtualSpace(cVS)) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %ld failed - ResourceAllocation present at this virtual space\n",
                 cVS, static_cast<long>(new_T));
        return true;
    }
    if (new_T < now) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %ld failed - requested time is before now, %ld\n", cVS,
                 static_cast<long>(new_T), now);
        return true;
    }
    return false;
}

int Hard::slideVirtualSpace(int cVS, time_t new_T) {
    if (refusesMove(cVS, new_T)) return -1;
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.getNumberVirtualSpaces();
    WindowKeeper keep(vs, vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace());
    const long old_T = vs.getTimeAtVirtualSpace(cVS);
    int to = cVS;
    if (new_T > old_T) {
        // Later: past every following space not later than new_T.
        to = last_not_later_after(vs, cVS, n, new_T);
        renumberAllocations(cVS + 1, to, -1);
    } else if (new_T < old_T) {
        // Earlier: past every preceding space but V0 that is later than new_T.
        to = first_later_before(vs, cVS, new_T);
        renumberAllocations(to, cVS - 1, 1);
    }
#ifndef NDEBUG
    if (to != landing_one_by_one(vs, cVS, n, old_T, new_T))
        cvexcept("Hard::slideVirtualSpace: the time line's times decrease around V%d", cVS);
#endif
    vs.shiftSpace(cVS, to);
    vs.setTimeAtVirtualSpace(to, new_T);
    return to;
}

bool Hard::removeVirtualSpace(int cVS) {
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.getNumberVirtualSpaces();
    if (cVS < 0 || cVS >= n) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently allocated range [V%d, V%d]\n",
                 cVS, 0, n - 1);
        return true;
    }
    if (cVS == 0) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be removed\n", cVS);
        return true;
    }
    if (!isEmptyVirtualSpace(cVS)) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual space\n",
                 cVS);
        return true;
    }
    renumberAllocations(cVS + 1, INT_MAX, -1);
    vs.removeSpace(cVS);
    dprintfx(D_CM, "BF PR: VR remove V%d\n", cVS);
    return true;
}

int Hard::computeLastInterferingVirtualSpace(cmStep* step) {
    VirtualSpaces& vs = virtual_spaces();
    const long end = vs.getTimeAtCurrentVirtualSpace() + step->expectedWallClockRemaining();
    const int last = vs.computeLastInterferingVirtualSpace(end);
    dprintfx(D_CM, "BF PR: last interfering virtual space for %s end=%ld is V%d..%d\n", step->id().data(), end,
             vs.getCurrentVirtualSpace(), last);
    return last;
}

void Hard::calculateInterfereTime(cmStep* step) {
    virtual_spaces().setLastInterferingVirtualSpace(computeLastInterferingVirtualSpace(step));
}
