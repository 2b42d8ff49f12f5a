// The virtual-space availability space: its retrieval from the daemon's
// state, its moves along the time line, and the additions and removals its
// owners make while a dispatching cycle runs.
//
// A move that carries the current space past others on the time line
// starts the space from the amounts of its new predecessor (the time line
// keeps amounts sparsely and cannot carry a space's own values along), so
// its correction replays from the predecessor's time, where the space at
// that time stands at computeIndexAtTime of it. A move that passes no space
// keeps the space's amounts and touches only the containers whose end lies
// between the two times; one back starts the space again from its
// predecessor instead when fewer containers end between that one and the
// new time.
#include "ClusterAvailabilityVSpace.h"

#include <algorithm>
#include <cassert>
#include <ctime>

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "ResourceAllocation.h"
#include "SchedWindow.h"
#include "SchedulingServices.h"
#include "SearchCounts.h"
#include "TopDog.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

bool considered_state(int state) {
    switch (state) {
        case Step::STATE_RUNNING:
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RESUME_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_REMOVE_PENDING:
            return true;
        default:
            return false;
    }
}

// Space v (1 .. n-1) keeps its number and time but reads its predecessor's
// amounts again, as a space that has just moved there does: the line gives a
// space a fresh mark whenever it shifts, so v shifts past a neighbour and
// back. The neighbour keeps its mark, so its amounts, and ends where it was;
// no allocation is renumbered, as none ends anywhere new. Needs a neighbour
// other than space 0: false when the line has none.
bool restart_from_predecessor(VirtualSpaces& vs, int v) {
    const int neighbour = v >= 2 ? v - 1 : v + 1;
    if (v < 1 || neighbour >= vs.getNumberVirtualSpaces()) return false;
    vs.shiftSpace(v, neighbour);
    vs.shiftSpace(neighbour, v);
    return true;
}

std::string local_time_text(time_t t) {
    const time_t as32 = static_cast<int>(t);
    struct tm tm {};
    localtime_r(&as32, &tm);
    char text[64];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
    return text;
}

}  // namespace

ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace() { futures_by_start.clear(); }

void ClusterAvailabilityVSpace::freeAllocatedData() { futures_by_start.clear(); }

// ---- retrieval ----

void ClusterAvailabilityVSpace::retrieveResourceContainers() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    freeResourceContainersVector();
    futures_by_start.clear();
    by_subject.clear();
    forgetEnds();
    const time_t now = virtual_spaces().getTimeAtVirtualSpace(0);

    // The step path comes before the collection: both are taken, in that
    // order, before the starting list is read, and held while the running
    // steps are read, so no start can come or go between the two lists.
    if (cm_step) cm_step->unlock();
    collection->unlocksem();
    StepsState* steps_state = steps::state();
    if (steps_state) LOCK_TRACE(lockNamedRead, &steps_state->global_steppath.lock, "global_steppath");
    collection->locksem();
    if (cm_step) cm_step->lockReadToPromote();

    my_vector_type collected;
    HeldUntil held_until;
    collectStartingSteps(collected, now, held_until);
    collectRunningSteps(collected, now, held_until);
    if (steps_state) LOCK_TRACE(unlockNamed, &steps_state->global_steppath.lock, "global_steppath");
    collectAllocations(collected);
    collectReservations(collected);

    resource_containers = new my_vector_type;
    if (collected.empty()) {
        solutionCannotExist = 1;
        total_unique_end_times = 0;
        total_running_steps = 0;
        total_resource_containers = 0;
        return;
    }
    solutionCannotExist = 0;
    // Equal ends keep the order they were collected in: any order would do
    // (a run of equal ends moves as one), this one is reproducible.
    std::stable_sort(collected.begin(), collected.end(), ResourceUpdatingContainerEndTimeLessThan());
    total_running_steps = static_cast<int>(collected.size());
    *resource_containers = std::move(collected);
    total_unique_end_times = 0;
    for (size_t i = 0; i < resource_containers->size(); i++) {
        ResourceUpdatingContainer* c = (*resource_containers)[i];
        if (i == 0 || c->getExpectedEndTime() != (*resource_containers)[i - 1]->getExpectedEndTime())
            total_unique_end_times++;
        index(c);
    }
    total_resource_containers = total_running_steps;
    printResourceContainers();
}

void ClusterAvailabilityVSpace::collectStartingSteps(my_vector_type& out, time_t now, HeldUntil& held_until) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    for (auto it = collection->startingStepsBegin(); it != collection->startingStepsEnd(); ++it) {
        StartingCMStepContainer* entry = *it;
        if (entry->cm_step->state() == Step::STATE_REMOVE_PENDING) continue;
        ResourceUpdatingContainer* c = entry->createResourceUpdatingContainer(now);
        out.push_back(c);
        for (preempt_pending_set_iterator p : entry->directPreemptDependenceStepList) {
            time_t& until = held_until[(*p)->cm_step];
            until = std::max(until, c->getExpectedEndTime());
        }
    }
}

void ClusterAvailabilityVSpace::collectRunningSteps(my_vector_type& out, time_t now, const HeldUntil& held_until) {
    StepsState* steps_state = steps::state();
    if (!steps_state) return;
    auto& path = steps_state->global_steppath;
    BTreeManager<cmStep, string>::Cursor_t cursor(0, 5);
    for (cmStep* step = path.first(cursor); step; step = path.next(cursor)) {
        if (!considered_state(step->state())) continue;
        if (!step->hasMachineAssigned()) {
            dprintfx(D_CM, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n", step->id().data(),
                     Step::stateName(step->state()));
            continue;
        }
        if (step->resources_preempted) continue;
        long end = static_cast<long>(step->expected_end_time) + step->totalFudge();
        if (end <= now) {
            dprintfx(D_ALWAYS, "BF PR: expected_end_time for terminating job step %s, %d, is %s now, %d.\n",
                     step->id().data(), static_cast<int>(end), end < now ? "earlier than" : "equal to",
                     static_cast<int>(now));
            end = now + 1;
            dprintfx(D_ALWAYS, "BF PR: expected_end_time for job step %s is adjusted to %d.\n", step->id().data(),
                     static_cast<int>(end));
        }
        // A start books only what the steps it preempts do not give it:
        // they hold their resources, now the start's, until its end.
        if (auto held = held_until.find(step); held != held_until.end() && held->second > end) {
            dprintfx(D_CM, "BF PR: %s holds its resources for the start that preempts it until %d\n",
                     step->id().data(), static_cast<int>(held->second));
            end = held->second;
        }
        out.push_back(new ResourceUpdatingCMStepContainer(step, end, now, PreemptResourcesTracker::TERMINATE));
    }
}

void ClusterAvailabilityVSpace::collectAllocations(my_vector_type& out) {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
    for (int i = 0; i < list.size(); ++i) {
        if (!list[i]) continue;
        ResourceUpdatingContainer* c = list[i]->createResourceUpdatingContainer();
        if (!c) continue;
        out.push_back(c);
        futures_by_start.add(c);
    }
}

void ClusterAvailabilityVSpace::collectReservations(my_vector_type& out) {
    ReservationsState* state = reservations::state();
    if (!state) return;
    auto& path = state->global_reservation_path;
    LOCK_TRACE(lockNamedRead, &path.lock, "global_reservation_path");
    BTreeManager<cmReservation, string>::Cursor_t cursor(0, 5);
    for (cmReservation* r = path.first(cursor); r; r = path.next(cursor)) {
        const Reservation* res = r;
        if (r->isRecurringReservation()) {
            res = r->getFirstOccurrence();
            if (!res) continue;
        }
        const reservation_state_code s = res->getReservationStatus();
        if (s != RESERVATION_SETUP && s != RESERVATION_ACTIVE) continue;
        out.push_back(new ResourceUpdatingCMReservationContainer(res->getReservationEndTime(),
                                                                 res->getReservationStartTime(),
                                                                 res->getReservationID()));
    }
    LOCK_TRACE(unlockNamed, &path.lock, "global_reservation_path");
}

// ---- look-ups ----

const void* ClusterAvailabilityVSpace::subjectOf(ResourceUpdatingContainer* c) {
    switch (c->type()) {
        case CM_STEP:
            return static_cast<ResourceUpdatingCMStepContainer*>(c)->getCMStep();
        case STARTING_CM_STEP:
            return static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->getStartingCMStepContainer()->cm_step;
        case TOP_DOG_STEP:
            return static_cast<ResourceUpdatingTopDogContainer*>(c)->getTopDog();
        case SCHED_WINDOW:
            return static_cast<ResourceUpdatingSchedWindowAllocationContainer*>(c)->getSchedWindowAllocation();
        default:
            return nullptr;
    }
}

void ClusterAvailabilityVSpace::index(ResourceUpdatingContainer* c) {
    if (const void* s = subjectOf(c)) by_subject.emplace(s, c);
}

void ClusterAvailabilityVSpace::unindex(ResourceUpdatingContainer* c) {
    const void* s = subjectOf(c);
    if (!s) return;
    auto [first, last] = by_subject.equal_range(s);
    for (auto it = first; it != last; ++it)
        if (it->second == c) {
            by_subject.erase(it);
            return;
        }
}

int ClusterAvailabilityVSpace::indexOf(ResourceUpdatingContainer* c) {
    my_vector_type& v = *resource_containers;
    const time_t end = c->getExpectedEndTime();
    auto it = std::lower_bound(v.begin(), v.end(), end,
                               [](ResourceUpdatingContainer* x, time_t e) { return x->getExpectedEndTime() < e; });
    for (; it != v.end() && (*it)->getExpectedEndTime() == end; ++it)
        if (*it == c) return static_cast<int>(it - v.begin());
    // An end that moved since the container was filed (a top dog follows
    // its space): the order no longer tells, look everywhere.
    auto found = std::find(v.begin(), v.end(), c);
    return found == v.end() ? -1 : static_cast<int>(found - v.begin());
}

int ClusterAvailabilityVSpace::findBySubject(const void* subject, ResourceUpdatingContainer_t kind) {
    if (!resource_containers) return -1;
    int best = -1;
    auto [first, last] = by_subject.equal_range(subject);
    for (auto it = first; it != last; ++it) {
        if (it->second->type() != kind) continue;
        const int i = indexOf(it->second);
        if (i >= 0 && (best < 0 || i < best)) best = i;
    }
    return best;
}

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep* step) {
    return findBySubject(step, STARTING_CM_STEP);
}

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep* step) { return findBySubject(step, CM_STEP); }

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog* top_dog) { return findBySubject(top_dog, TOP_DOG_STEP); }

int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(SchedWindowAllocation* allocation) {
    return findBySubject(allocation, SCHED_WINDOW);
}

int ClusterAvailabilityVSpace::findCMReservationContainer(time_t start, const string& id) {
    if (!resource_containers) return -1;
    for (int i = 0; i < total_resource_containers; i++) {
        ResourceUpdatingContainer* c = (*resource_containers)[i];
        if (c->type() != CM_RESERVATION) continue;
        auto* r = static_cast<ResourceUpdatingCMReservationContainer*>(c);
        if (r->getStartTime() == start && r->getReservationId() == id) return i;
    }
    return -1;
}

ClusterAvailabilitySpace::iterator ClusterAvailabilityVSpace::computeIndexAtTime(time_t t) {
    if (!resource_containers || resource_containers->empty()) return iterator(-1);
    // The kept ends are the containers' own, element for element: the same
    // halving over them finds the same index without a call a step.
    my_vector_type& v = *resource_containers;
    const auto by_containers = [&] {
        return static_cast<int>(std::upper_bound(v.begin(), v.end(), t,
                                                 [](time_t e, ResourceUpdatingContainer* x) {
                                                     return e < x->getExpectedEndTime();
                                                 }) -
                                v.begin());
    };
    if (const std::vector<time_t>* ends = keptEnds()) {
        const int past = static_cast<int>(std::upper_bound(ends->begin(), ends->end(), t) - ends->begin());
        assert(past == by_containers());
        return iterator(past - 1);
    }
    return iterator(by_containers() - 1);
}

// ---- the kept ends ----

namespace {

std::vector<time_t> ends_of(const ClusterAvailabilitySpace::my_vector_type& containers, int n) {
    std::vector<time_t> ends;
    ends.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) ends.push_back(containers[static_cast<size_t>(i)]->getExpectedEndTime());
    return ends;
}

}  // namespace

bool ClusterAvailabilityVSpace::endsKept() const {
    return ends_kept_ && static_cast<int>(ends_.size()) == total_resource_containers &&
           ends_starts_set_ == TopDog::startsSet();
}

void ClusterAvailabilityVSpace::keepEnds() {
    ends_ = resource_containers ? ends_of(*resource_containers, total_resource_containers) : std::vector<time_t>{};
    ends_in_order_ = std::is_sorted(ends_.begin(), ends_.end());
    ends_starts_set_ = TopDog::startsSet();
    ends_kept_ = true;
}

const std::vector<time_t>* ClusterAvailabilityVSpace::keptEnds() { return endsKept() ? &ends_ : nullptr; }

const std::vector<time_t>& ClusterAvailabilityVSpace::expectedEnds() {
    if (!endsKept()) keepEnds();
    assert(ends_ == ends_of(*resource_containers, total_resource_containers));
    return ends_;
}

int ClusterAvailabilityVSpace::nextInterferenceOfEnds(int start, time_t duration, time_t limit) {
    const std::vector<time_t>& ends = expectedEnds();
    const int n = static_cast<int>(ends.size());
    if (start >= n) return start;
    if (!ends_in_order_) {
        int i = start;
        while (i < n && ends[static_cast<size_t>(i)] + duration <= limit) i++;
        return i;
    }
    // In order, the ends that run past the limit are the ones after it.
    // The top-dog search's sub-intervals are mostly a few ends long: the
    // first of those is looked for by strides that double from `start`,
    // then by halving inside the stride that passes it.
    const time_t bound = limit - duration;
    auto first = ends.begin() + start;
    auto last = ends.end();
    for (std::ptrdiff_t stride = 1; last - first > stride; stride *= 2) {
        if (first[stride - 1] > bound) {
            last = first + stride;
            break;
        }
        first += stride;
    }
    return static_cast<int>(std::upper_bound(first, last, bound) - ends.begin());
}

// ---- additions and removals ----

void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer* x) {
    if (!resource_containers) resource_containers = new my_vector_type;
    if (x->getStartTime() > virtual_spaces().getTimeAtVirtualSpace(0)) futures_by_start.add(x);
    my_vector_type& v = *resource_containers;
    const time_t end = x->getExpectedEndTime();
    auto at = std::upper_bound(v.begin(), v.end(), end,
                               [](time_t e, ResourceUpdatingContainer* c) { return e < c->getExpectedEndTime(); });
    // A top dog's end stays as long as the kept ones do; any other
    // container may come with a change they do not follow (see the header).
    if (endsKept() && x->type() == TOP_DOG_STEP)
        ends_.insert(ends_.begin() + (at - v.begin()), end);
    else
        forgetEnds();
    v.insert(at, x);
    total_resource_containers++;
    solutionCannotExist = 0;
    index(x);
    dprintfx(D_SCHED, "BF PR: CAS addResourceContainer():\n");
    x->dprintfMe();
}

bool ClusterAvailabilityVSpace::removeResourceContainer(int i) {
    if (!resource_containers || i < 0 || i >= total_resource_containers) return false;
    ResourceUpdatingContainer* c = (*resource_containers)[i];
    if (c->getStartTime() > virtual_spaces().getTimeAtVirtualSpace(0)) futures_by_start.remove(c);
    unindex(c);
    if (ends_kept_ && static_cast<int>(ends_.size()) == total_resource_containers) ends_.erase(ends_.begin() + i);
    resource_containers->erase(resource_containers->begin() + i);
    delete c;
    total_resource_containers--;
    return true;
}

// ---- moves ----

int ClusterAvailabilityVSpace::groupEnd(int i, const char* adjusted_line) {
    const int last = total_resource_containers - 1;
    if (i < 0 || i >= last) return i;
    int g = i;
    if (const std::vector<time_t>* ends = keptEnds()) {
        const time_t end = (*ends)[static_cast<size_t>(i)];
        while (g < last && (*ends)[static_cast<size_t>(g + 1)] == end) g++;
        assert(end == (*resource_containers)[i]->getExpectedEndTime());
        assert(g == last || (*resource_containers)[g + 1]->getExpectedEndTime() != end);
    } else {
        const time_t end = (*resource_containers)[i]->getExpectedEndTime();
        while (g < last && (*resource_containers)[g + 1]->getExpectedEndTime() == end) g++;
    }
    if (g != i) dprintfx(D_CM, adjusted_line, i, g);
    return g;
}

void ClusterAvailabilityVSpace::replayForward(int after, time_t since, int to, time_t until, int v, bool futures) {
    if (to > after) scheduling::search_counts().containers_replayed += to - after;
    for (int i = after + 1; i <= to; i++) {
        ResourceUpdatingContainer* c = (*resource_containers)[i];
        if (c->getStartTime() <= since) c->increaseVirtualResources(v, v);
    }
    if (!futures) return;
    futures_by_start.eachStartingIn(since, until, [until, v](ResourceUpdatingContainer* f) {
        if (f->getExpectedEndTime() > until) f->decreaseVirtualResources(v, v);
    });
}

// Undoing the containers that end in (to, from] one by one, or starting
// again from the predecessor and giving back those that end in (since, to]:
// whichever walks fewer. Both leave the state at `to` when the index stands
// where the space's time says and no future begins in (since, from]: the
// space then reads its predecessor's amounts less what began by the
// predecessor's time and ended by its own, whichever way it got there, and
// no future is booked on either way.
void ClusterAvailabilityVSpace::moveBackInPlace(int a, int b, time_t from, time_t to, int v) {
    VirtualSpaces& vs = virtual_spaces();
    const time_t since = vs.getTimeAtVirtualSpace(v - 1);
    const int after = computeIndexAtTime(since)._index;
    if (b - after < a - b && a == computeIndexAtTime(from)._index && !futures_by_start.anyStartingIn(since, from) &&
        restart_from_predecessor(vs, v)) {
        dprintfx(D_CM, "BF PR: V%d starts again from V%d's amounts at %d\n", v, v - 1, static_cast<int>(since));
        replayForward(after, since, b, to, v, false);
        return;
    }
    if (a > b) scheduling::search_counts().containers_replayed += a - b;
    for (int i = b + 1; i <= a; i++) {
        ResourceUpdatingContainer* x = (*resource_containers)[i];
        if (x->getStartTime() <= to) x->decreaseVirtualResources(v, v);
    }
}

void ClusterAvailabilityVSpace::setCurrentIndex(iterator k, int t) {
    VirtualSpaces& vs = virtual_spaces();
    const int c = vs.getCurrentVirtualSpace();
    const time_t T0 = vs.getTimeAtVirtualSpace(c);
    dprintfx(D_FUNC_ENTRY, "ClusterAvailabilityVSpace::setCurrentIndex: Entered\n");
    if (k._index < -1 || k._index >= total_resource_containers) {
        // No container to stand for that index: nothing can move.
        dprintfx(D_ALWAYS, "BF PR: cas_td::setCurrentIndex index %d is outside [-1, %d]\n", k._index,
                 total_resource_containers - 1);
        return;
    }
    time_t new_t = t;
    if (t == -1)
        new_t = k._index >= 0 ? (*resource_containers)[k._index]->getExpectedEndTime() : vs.getTimeAtVirtualSpace(0);
    dprintfx(D_SCHED, "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n", _index,
             k._index, c, static_cast<int>(T0), static_cast<int>(new_t));
    if (new_t == T0) {
        dprintfx(D_FUNC_ENTRY, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
        return;
    }
    const int a = groupEnd(_index, "BF PR: _index %d adjusted to %d\n");
    const int b = groupEnd(k._index, "BF PR: index %d adjusted to %d\n");
    // The time line refuses (and logs) a move of space 0, of an occupied
    // space or to before now: then nothing changes.
    const int moved = hardScheduler->slideVirtualSpace(c, new_t);
    if (moved < 0) {
        dprintfx(D_FUNC_ENTRY, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
        return;
    }
    ++scheduling::search_counts().space_moves;
    vs.setCurrentVirtualSpace(moved);
    vs.setLastInterferingVirtualSpace(moved);
    dprintfx(D_CM, new_t > T0 ? "BF PR: moving forward in time. TD VS old=%d new=%d\n"
                              : "BF PR: moving back in time. TD VS old=%d new=%d\n",
             c, moved);
    if (moved != c) {
        // The space now reads its predecessor's amounts: replay from there.
        const time_t since = vs.getTimeAtVirtualSpace(moved - 1);
        replayForward(computeIndexAtTime(since)._index, since, b, new_t, moved, true);
    } else if (new_t > T0) {
        replayForward(a, T0, b, new_t, moved, false);
    } else {
        moveBackInPlace(a, b, T0, new_t, moved);
    }
    _index = k._index;
    dprintfx(D_FUNC_ENTRY, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", __LINE__);
}

// ---- trace and RAS ----

void ClusterAvailabilityVSpace::printResourceContainers() {
    Printer* printer = Printer::defPrinter();
    if (!printer || !printer->isSet(D_SCHED)) return;
    for (int i = 0; i < total_resource_containers; i++) (*resource_containers)[i]->dprintfMe();
    dprintfx(D_SCHED, "BF PR: total running steps = %d; total unique end times = %d\n", total_running_steps,
             total_unique_end_times);
}

void ClusterAvailabilityVSpace::printRASMsg() {
    if (!cm_step || !rasOn() || !resource_containers) return;
    int member = 0;
    for (int i = 0; i < total_resource_containers; i++) {
        ResourceUpdatingContainer* c = (*resource_containers)[i];
        string line;
        if (c->type() != LIST) {
            line.sprintf(">:VS index %d : %s,end time %s", i, c->name(),
                         local_time_text(c->getExpectedEndTime()).c_str());
            cm_step->cycleRecordsForWrite().topdogRASMsg += line;
            continue;
        }
        line.sprintf(">:index %d: List ", i);
        cm_step->cycleRecordsForWrite().topdogRASMsg += line;
        for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->getMembers()) {
            const int n = member++;
            if (m->type() == LIST) continue;
            string entry;
            entry.sprintf(">>:list index %d, name %s,end time %s", n, m->name(),
                          local_time_text(m->getExpectedEndTime()).c_str());
            cm_step->cycleRecordsForWrite().topdogRASMsg += entry;
        }
    }
}
