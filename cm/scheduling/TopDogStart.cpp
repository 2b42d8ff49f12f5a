// The earliest future start of a step that cannot start now: the search
// over the availability space's end times, cut into sub-intervals by the
// starts that would interfere, and the top dogs that reserve the start. A
// first look only finds the start, and may pass a sub-interval after one
// probe at its last index; a probe whose window holds a space of the time
// line where the step's class is short is answered without an attempt,
// and a sub-interval whose every window holds one found so is passed whole;
// so is a run of them, found without walking it, to a sub-interval the
// search is sure to cut. A probe at the time of one made before it is
// answered as that one was.
// Where the step's fit only grows along a sub-interval, its halving probes
// the ends at the time line's spaces first, which replay little; so does
// the halving past the first run of equal ends where a start lies at that
// run's window end, which only the run's windows stop short of. A search
// that finds none is made again in full for the refusals the step
// is shown.
#include <algorithm>
#include <string>
#include <vector>

#include "ClusterAvailabilityVSpace.h"
#include "FitReason.h"
#include "Hard.h"
#include "NodeSelectionRules.h"
#include "OrderedTimes.h"
#include "RefusedRunPass.h"
#include "SchedStructs.h"
#include "SchedulingServices.h"
#include "SearchCounts.h"
#include "SpacePivots.h"
#include "TopDog.h"
#include "WindowKeeper.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "records/ClassRec.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "thread/RASModule.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

using scheduling::first_ending_from;
using scheduling::first_ending_near;
using scheduling::space_pivots;
using Tracker = PreemptResourcesTracker;
using Iter = ClusterAvailabilitySpace::iterator;

bool any_reservation() {
    ReservationsState* state = reservations::state();
    if (!state) return false;
    auto& path = state->global_reservation_path;
    LOCK_TRACE(lockNamedRead, &path.lock, "global_reservation_path");
    BTreeManager<cmReservation, string>::Cursor_t cursor(0, 5);
    const bool any = path.first(cursor) != nullptr;
    LOCK_TRACE(unlockNamed, &path.lock, "global_reservation_path");
    return any;
}

// Dispatching-cycle RAS records list every attempt's refusals.
bool dispatching_records_on() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

// The first look of a top-dog search, for its life: the fit checks list no
// refusal and the probes may end early; neither outlives it, whatever way
// the search leaves.
class FirstLook {
public:
    explicit FirstLook(Hard& hard) : hard(hard) { hard.probes_may_end_early = true; }
    ~FirstLook() { hard.probes_may_end_early = false; }
    FirstLook(const FirstLook&) = delete;
    FirstLook& operator=(const FirstLook&) = delete;

private:
    Hard& hard;
    scheduling::UnlistedFitRefusals unlisted;
};

int reservation_setup_time() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster ? cluster->get_reservation_setup_time() : 0;
}

// The steps that get a top dog: the step alone, or its coscheduled set in
// the job's order.
std::vector<cmStep*> top_dog_steps(cmStep* step) {
    if (!step->stepVars().coschedule() || !step->cm_job) return {step};
    std::vector<cmStep*> set;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link))
        set.push_back(s);
    return set.empty() ? std::vector<cmStep*>{step} : set;
}

// A step placed by its nodes over the whole cluster, alone: each machine
// passes its checks when the window leaves it enough free, and the step
// fits when enough machines pass, so what fits with fewer resources free
// still fits with more. The other selections (blocking, packing, host
// lists, task geometry, topology and islands, preferences, not-shared
// group samples, a coscheduled set, a suspended step's resume) are not
// relied on to behave so.
bool fit_grows_with_free_resources(cmStep* step) {
    if (step->stepVars().coschedule() || step->state() == Step::STATE_PREEMPTED) return false;
    if (step->stepVars().blockingKind != StepVars::BLOCKING_UNSPECIFIED || !step->host_list.empty() ||
        step->taskGeometry().length() > 0)
        return false;
    if (step->nodeTopology() != "none" || step->stepVars().scaleAcross() || step->isNotShared() ||
        step->mode() == Step::QUAZEL || scheduling::placement_has_preferences(step))
        return false;
    return true;
}

// Along a sub-interval the probe's window [end of container k, + wall
// clock) moves later and no booking begins inside any of its windows that
// did not begin inside the first: every later start is past the last
// window by construction, so only what ends there changes, and it gives
// resources back. The step's fit can then only grow from index to index,
// and a sub-interval that refuses the step at its last index refuses it
// everywhere. That holds when
// - every future booking is a top dog's, whose space sits at its start (a
//   waiting reservation or a staging window books from a time the spaces
//   need not mark, and a probe then reads it only on some paths);
// - no start lies exactly at the first window's end: the first window
//   stops short of it, every later one holds it;
// - the probes decide nothing else: the first look lists no refusal, a
//   single network fabric makes the fabric turn irrelevant, and no trace
//   shows the probes one by one (a traced search makes them all).
class LastIndexJudge {
public:
    LastIndexJudge(Hard& hard, ClusterAvailabilityVSpace& cas, cmStep* step)
        : containers_(cas.getTotalResourceContainers()) {
        CvCluster* cluster = CvConfig::this_cluster;
        const bool one_fabric = !cluster || cluster->get_networkid_list_copy().size() <= 1;
        const bool no_staging_windows = DstgSchedHelper::theInstance().countOfSchedWindows() == 0;
        on_ = hard.probes_may_end_early && one_fabric && !traced() && no_staging_windows &&
             fit_grows_with_free_resources(step) && cas.onlyTopDogsBeginLater();
    }
    // Whether the step's fit can only grow along a sub-interval, told
    // whether a start lies exactly at its first window's end.
    bool fit_grows_along(bool start_at_first_window_end) const { return on_ && !start_at_first_window_end; }
    // Whether [first, end), told as above, is judged by its last index. Not
    // the last sub-interval: at its last index everything has ended, so the
    // step fits there unless it fits nowhere, and the probe would only come
    // on top of the halving's. Nor one the halving starts at its last index
    // anyway (two indexes or fewer).
    bool judges(bool start_at_first_window_end, int first, int end) const {
        if (end - first <= 2 || end == containers_) return false;
        return fit_grows_along(start_at_first_window_end);
    }
    // Whether, with a start exactly at the first window's end, the fit can
    // only grow from the first index whose end is later than the first's:
    // the windows of the run of equal ends the sub-interval begins with
    // stop short of that start, and every later window holds it.
    bool fit_grows_past_first_run(bool start_at_first_window_end) const {
        return on_ && start_at_first_window_end;
    }
    // Whether a probe the class is short for may be answered without it.
    bool answers_short_probes() const { return on_; }

private:
    // A probe traces in many categories (its moves, attempt, locks and
    // references), so any category traced may show the probes one by one.
    static bool traced() {
        const Printer* printer = Printer::defPrinter();
        return printer && (printer->flags() & ~(D_ALWAYS | D_CATALOG)) != 0;
    }
    int containers_;
    bool on_ = false;
};

// Whether a probe of the top-dog search would find its step's class short
// of machines or initiators, read from the time line's other spaces before
// the probe is made.
// - A probe at time T of a step of wall clock w reads the spaces from its
//   own to the last one before T + w; every other space later than T lies
//   among them, times never decreasing with the space number.
// - The probe's own space goes after every other space not later than T
//   and holds the state at T. When the last of those lies at T itself, the
//   probe's space holds its amounts: from there to T nothing ends and no
//   booking begins.
// - The class's free machines and initiators over the window are the
//   fewest that any of its spaces holds (free amounts fold by their
//   minimum), so they are never more than at one space alone; every
//   attempt of a step placed by its nodes checks them (globalResource_check)
//   and fails when the class has fewer than the step's minimum.
// So a space at T that the probe's follows, or one later than T and before
// T + w, where the class is short refuses the probe. Those spaces keep
// their amounts whatever the probe does: a probe moves and corrects only
// its own space and books nothing. A window is read back from its end for
// the latest space where the class is short, and the times of the spaces
// found short (that one, and the window's first) are kept for the search:
// a probe whose window holds one of them later than T is refused without a
// read (the probes' windows overlap).
class ClassShortSpaces {
public:
    ClassShortSpaces(cmStep* step, time_t w) : class_(step->class_rec), w_(w) {
        step->nodes().list.traverse([this](Node* n) {
            min_nodes_ += n->minInstances();
            min_tasks_ += n->minInstances() * n->initiatorCount(0);
        });
    }
    // True when the probe at time t would fail so.
    bool refuse(time_t t) const {
        if (!class_) return false;
        // Every space later than t and before t + w lies in the window.
        if (holds_known_short(t, t + w_)) return true;
        VirtualSpaces& vs = virtual_spaces();
        const int probe = vs.getCurrentVirtualSpace();
        int first = vs.computeLastInterferingVirtualSpace(t + 1);
        if (first == probe) --first;
        if (first < 1 || vs.getTimeAtVirtualSpace(first) < t) ++first;
        const int last = vs.computeLastInterferingVirtualSpace(t + w_);
        if (first < 1) first = 1;
        // The probe's own space may lie among them where it stands now.
        if (probe >= first && probe <= last) return short_over(first, probe - 1) || short_over(probe + 1, last);
        return short_over(first, last);
    }
    // True when every probe at a time from `first` to `last` would fail so
    // with no read: a space found short lies later than the last and
    // before the first's window ends, so every window between holds it.
    bool refuses_every(time_t first, time_t last) const { return class_ && holds_known_short(last, first + w_); }
    // The latest time of a space found short before `before`; 0 when none
    // is (every space but space 0 lies later than now).
    time_t latestKnownShortBefore(time_t before) const {
        const auto later = std::lower_bound(known_short_.begin(), known_short_.end(), before);
        return later == known_short_.begin() ? 0 : *(later - 1);
    }

private:
    // Spaces first..last, none of them the probe's.
    bool short_over(int first, int last) const {
        if (first > last) return false;
        ++scheduling::search_counts().class_windows_read;
        // The fold of a window is never more than one of its spaces, and
        // that of one space is its value. Its first space and its latest
        // one where the class is short are kept: a halving's earlier probes
        // hold the first, and the later probes the search moves on to hold
        // the latest longer than any other.
        const int latest = latest_short(first, last);
        if (latest < 0) return false;
        if (latest > first && short_at(first)) keep_short(first);
        return keep_short(latest);
    }
    bool short_at(int v) const {
        return class_->num_node_avail.getVirtual(v) < min_nodes_ || class_->num_init_avail.getVirtual(v) < min_tasks_;
    }
    // The last space of first..last where the class is short of machines
    // or of initiators; -1 when it is short at none. Initiators short later
    // than the machines are looked for only past the machines' latest.
    int latest_short(int first, int last) const {
        const int nodes = class_->num_node_avail.lastSpaceBelow(first, last, min_nodes_);
        const int tasks = class_->num_init_avail.lastSpaceBelow(nodes < first ? first : nodes + 1, last, min_tasks_);
        return tasks >= 0 ? tasks : nodes;
    }
    bool keep_short(int v) const {
        const time_t t = virtual_spaces().getTimeAtVirtualSpace(v);
        const auto at = std::lower_bound(known_short_.begin(), known_short_.end(), t);
        if (at == known_short_.end() || *at != t) known_short_.insert(at, t);
        return true;
    }
    // Whether a space found short lies strictly between the two times.
    bool holds_known_short(time_t after, time_t before) const {
        const auto later = std::upper_bound(known_short_.begin(), known_short_.end(), after);
        return later != known_short_.end() && *later < before;
    }

    ClassRec* class_;
    time_t w_;
    int min_nodes_ = 0;
    int min_tasks_ = 0;
    // The times of spaces other than the probe's found short, in order.
    mutable std::vector<time_t> known_short_;
};

// The probes of one search: the space moved to an index and asked whether
// the step fits there, unless the class is known short at a space of that
// probe's window, which answers no with no attempt (when the search allows
// it). The space then stays where it was: each move corrects the amounts
// to the state at its own time, from wherever it starts. A space already at
// a probe's time does not move and keeps its index, so the best index kept
// may be another of a run of equal ends than with every probe made: the
// same time, the same amounts, the same placement. `ends` are the space's
// kept ends.
// Where the class answers probes, a probe at the time of one made before
// in the search is answered as that one was, with no move and no attempt
// (runs of equal ends make many such; a halving inside a run, or strides
// over one, and sub-intervals that share a run):
// - a move to a time gives the space the state at that time, from wherever
//   it starts, and stands it after every other space not later than it:
//   the same amounts and the same place for every probe at that time;
// - nothing else in the search changes the state: a probe answered short
//   moves nothing and books nothing, and an attempt books nothing;
// - an attempt's answer is the step's fit at the space's amounts (the first
//   look lists no refusal, one fabric makes the fabric turn irrelevant, and
//   no record or trace shows it), so a second attempt at that time gives
//   the first one's answer;
// - a placement found there is kept with that time: the best index may be
//   another of the same time than with every probe made, which the search
//   reads only for its time (the same amounts, the same placement).
// The space stands elsewhere afterwards than with every probe made; the
// next move corrects it from there, and the start found moves it to the
// best index's time.
class Prober {
public:
    Prober(ClusterAvailabilityVSpace& cas, const std::vector<time_t>& ends, const ClassShortSpaces* short_spaces)
        : cas_(cas), ends_(ends), short_spaces_(short_spaces) {}
    bool fits(int k) {
        const time_t t = ends_[static_cast<size_t>(k)];
        if (short_spaces_ && short_spaces_->refuse(t)) {
            ++scheduling::search_counts().probes_answered_short;
            return false;
        }
        if (!short_spaces_) {
            Iter probe(k, &cas_);
            return *probe != 0;
        }
        const auto made = std::lower_bound(made_.begin(), made_.end(), Made{t, false});
        if (made != made_.end() && made->at == t) return made->fits;
        Iter probe(k, &cas_);
        const bool fits = *probe != 0;
        made_.insert(made, Made{t, fits});
        return fits;
    }
    // Whether every index of [first, end) would be answered no with no
    // attempt and no read of the time line, whatever their order.
    bool refuses_every(int first, int end) const {
        return short_spaces_ &&
               short_spaces_->refuses_every(ends_[static_cast<size_t>(first)], ends_[static_cast<size_t>(end - 1)]);
    }
    bool found() { return cas_.getBestSolutionIndex()._index != ClusterAvailabilitySpace::NO_SOLUTION; }
    // The lowest index in [first, end) whose end is the best placement's
    // time; end when none was found.
    int bestFrom(int first, int end) {
        if (!found()) return end;
        return first_ending_from(ends_, first, end, cas_.getBestSolutionTime());
    }

private:
    ClusterAvailabilityVSpace& cas_;
    const std::vector<time_t>& ends_;
    const ClassShortSpaces* short_spaces_;
    // The times of the probes made and their answers, in the order of the
    // times.
    struct Made {
        time_t at;
        bool fits;
        bool operator<(const Made& other) const { return at < other.at; }
    };
    std::vector<Made> made_;
};

// The lowest index in [first, end) at which the step fits, by halving: the
// space answers at each probe and keeps the best placement it found.
void lower_bound_search(Prober& prober, int first, int end) {
    int n = end - first;
    while (n > 0) {
        const int half = n / 2;
        const int mid = first + half;
        if (prober.fits(mid)) {
            n = half;
        } else {
            first = mid + 1;
            n = n - half - 1;
        }
    }
}

// The lowest index in [first, end) at which the step fits, where its fit
// can only grow from index to index, by strides that double from `first`
// and a halving inside the first stride taken. A search past the last
// space of a sub-interval stops mostly a few ends after it, in a stretch
// of hundreds, and each stride moves the probe on from the last one,
// replaying only what ended between.
void galloping_search(Prober& prober, int first, int end) {
    int stride = 1;
    while (first < end) {
        const int probe = std::min(first + stride - 1, end - 1);
        if (prober.fits(probe)) {
            lower_bound_search(prober, first, probe);
            return;
        }
        first = probe + 1;
        stride *= 2;
    }
}

// The lowest index in [first, end) at which the step fits, where its fit
// can only grow from index to index: the halving runs first over the
// pivots, whose probes replay little, and then over the indexes between
// the last pivot refused and the first one taken, or by strides from the
// last one refused when none is taken. Any order of probes finds the same
// index when the fit only grows.
void lower_bound_by_pivots(Prober& prober, const std::vector<int>& pivots, int first, int end) {
    size_t low = 0;
    size_t n = pivots.size();
    while (n > 0) {
        const size_t half = n / 2;
        if (prober.fits(pivots[low + half])) {
            n = half;
        } else {
            low += half + 1;
            n -= half + 1;
        }
    }
    const int after_refused = low > 0 ? pivots[low - 1] + 1 : first;
    if (low < pivots.size())
        lower_bound_search(prober, after_refused, pivots[low]);
    else
        galloping_search(prober, after_refused, end);
}

// The index the halving over [first, end) finds where the fit can only
// grow from `grows_from` on (the run of equal ends before it may fit or
// not): the lowest index from there at which the step fits is found first,
// led by the time line's spaces, and the halving is then followed with the
// answers it gives past the run, so that only its probes of the run are
// made. The halving may pass over a run that fits for a later index: its
// answer, not the lowest index that fits, is the one wanted.
void lower_bound_past_first_run(Prober& prober, const std::vector<time_t>& ends, int first, int grows_from, int end,
                                std::vector<int>& pivots) {
    space_pivots(ends, grows_from, end, pivots);
    lower_bound_by_pivots(prober, pivots, grows_from, end);
    const int lowest_past_run = prober.bestFrom(grows_from, end);
    int n = end - first;
    while (n > 0) {
        const int half = n / 2;
        const int mid = first + half;
        if (mid >= grows_from ? mid >= lowest_past_run : prober.fits(mid)) {
            n = half;
        } else {
            first = mid + 1;
            n = n - half - 1;
        }
    }
}

// Searches the sub-interval [first, end) for the lowest index at which the
// step fits; true when it fits somewhere in it. A sub-interval judged by
// its last index is refused after that one probe when the step does not
// fit there. Where the fit can only grow along it, the halving goes by the
// time line's spaces first; where it can only grow past the run of ends
// the sub-interval begins with, so does the search of the rest. `pivots`
// is the search's room for a sub-interval's space pivots.
bool search_sub_interval(const std::vector<time_t>& ends, Prober& prober, int first, int end, bool judged_by_last,
                         bool fit_grows, bool fit_grows_past_first_run, std::vector<int>& pivots) {
    scheduling::SearchCounts& counts = scheduling::search_counts();
    const long attempts_before = counts.attempts;
    ++counts.sub_intervals;
    const bool refused_at_last = judged_by_last && !prober.fits(end - 1);
    // Probes the class's known shortness answers move nothing and find
    // nothing (and the search stops at the first sub-interval that finds
    // a fit): a sub-interval whose every probe it answers is passed
    // without them, and without its spaces' pivots.
    if (!refused_at_last && !prober.refuses_every(first, end)) {
        // Past the sub-interval's run of ends equal to its first.
        const int past_first_run = fit_grows_past_first_run
                                       ? first_ending_from(ends, first, end, ends[static_cast<size_t>(first)] + 1)
                                       : end;
        if (fit_grows) {
            space_pivots(ends, first, end, pivots);
            lower_bound_by_pivots(prober, pivots, first, end);
        } else if (past_first_run < end) {
            lower_bound_past_first_run(prober, ends, first, past_first_run, end, pivots);
        } else {
            lower_bound_search(prober, first, end);
        }
        if (prober.found()) return true;
    }
    ++counts.sub_intervals_unfit;
    counts.unfit_attempts += counts.attempts - attempts_before;
    if (counts.attempts == attempts_before) {
        ++counts.sub_intervals_refused_unprobed;
    } else if (refused_at_last) {
        ++counts.sub_intervals_refused_at_last;
    }
    return false;
}

// The times that cut a search's sub-intervals, in order: the starts of the
// cycle's allocations (kept in order by the tally) and of the reservations
// in `reservation_starts`. Without reservations the tally's own vector is
// the answer, read in place rather than copied for every search.
const std::vector<time_t>& cut_times(TopDogTally& tally, std::vector<time_t>& reservation_starts) {
    SchedulingServices* services = SchedulingServices::current();
    if (services && reservation_starts.empty()) return tally.starts(services->resourceAllocations());
    if (services) {
        const std::vector<time_t>& starts = tally.starts(services->resourceAllocations());
        reservation_starts.insert(reservation_starts.end(), starts.begin(), starts.end());
    }
    std::sort(reservation_starts.begin(), reservation_starts.end());
    return reservation_starts;
}

}  // namespace

time_t Hard::compute_top_dog_search_interval(ClusterAvailabilityVSpace& cas) {
    const int n = cas.getTotalResourceContainers();
    const time_t last = n > 0 ? cas.getResourceUpdatingContainer(n - 1)->getExpectedEndTime()
                              : static_cast<time_t>(virtual_spaces().getTimeAtVirtualSpace(0));
    SchedulingServices* services = SchedulingServices::current();
    return last + (services ? services->longestWallClockLimit() : 0);
}

void Hard::searchTopDogInterfereResources(ClusterAvailabilityVSpace& cas, std::vector<time_t>& res_start_times,
                                          time_t start_time, time_t interfere_stop) {
    ReservationsState* state = reservations::state();
    if (!state) return;
    const int setup = reservation_setup_time();
    auto& path = state->global_reservation_path;
    LOCK_TRACE(lockNamedRead, &path.lock, "global_reservation_path");
    BTreeManager<cmReservation, string>::Cursor_t cursor(0, 5);
    for (cmReservation* r = path.first(cursor); r; r = path.next(cursor)) {
        const Reservation* res = r;
        if (r->isRecurringReservation()) {
            // The occurrence the reservation tracks now stands for it.
            res = r->getFirstOccurrence();
            if (!res) continue;
        }
        const reservation_state_code s = res->getReservationStatus();
        if (s == RESERVATION_ACTIVE_SHARED || s == RESERVATION_CANCEL || s == RESERVATION_COMPLETE) continue;
        const char* id = r->getReservationID().data();
        if (res->isFlexibleReservation() && res->getReservationStartTime() == 0) {
            dprintfx(D_RESERVATION, "%s: Flexible Reservation %s with no start time. Skipping VS.\n",
                     __PRETTY_FUNCTION__, id);
            continue;
        }
        if (s != RESERVATION_WAITING) continue;
        const time_t begin = res->getReservationStartTime() - setup;
        const time_t end = res->getReservationEndTime();
        if (begin >= interfere_stop || end <= start_time) continue;
        res_start_times.push_back(begin);
        const bool held = cas.findCMReservationContainer(begin, r->getReservationID()) >= 0;
        if (!held) cas.addResourceContainer(new ResourceUpdatingCMReservationContainer(end, begin, r->getReservationID()));
        dprintfx(D_SCHED,
                 held ? "%s::Reservation %s setup begin at %d end at %d already into ClusterAvailabilityVSpace.\n"
                      : "%s::Reservation %s setup begin at %d end at %d add into ClusterAvailabilityVSpace.\n",
                 __FUNCTION__, id, static_cast<int>(begin), static_cast<int>(end));
    }
    LOCK_TRACE(unlockNamed, &path.lock, "global_reservation_path");
}

TopDog* Hard::compute_top_dog_start_time(cmStep* step) {
    ClusterAvailabilityVSpace* cas = availability_space;
    if (!cas) return nullptr;
    cas->printResourceContainers();
    VirtualSpaces& vs = virtual_spaces();
    WindowKeeper keep(vs);
    if (cas->getTotalResourceContainers() == 0 && !any_reservation()) return nullptr;

    const char* id = step->id().data();
    step->schedule_top_dog = true;
    cas->setStep(step);
    cas->resetSchedulingState();
    const time_t now = vs.getTimeAtVirtualSpace(0);
    std::vector<time_t> res_start_times;
    const time_t interfere_stop = compute_top_dog_search_interval(*cas) + step->expectedWallClockRemaining();
    searchTopDogInterfereResources(*cas, res_start_times, now, interfere_stop);
    // The staging windows planned inside the search get their spaces and
    // book their resources there before the search looks.
    DstgSchedHelper& dstg = DstgSchedHelper::theInstance();
    if (dstg.countOfSchedWindows() != 0) dstg.insertSchedWindowVirtualSpaces(step, now, interfere_stop);
    const time_t horizon = compute_top_dog_search_interval(*cas);
    const auto method = step->state() == Step::STATE_PREEMPTED ? Tracker::SUSPEND : Tracker::TERMINATE;
    dprintfx(D_SCHED, "BF PR: compute_top_dog_start_time(%s) now = %d\n", id, static_cast<int>(now));

    // From here on only the time line and the top dogs made below change
    // the allocations' spaces and the allocation list.
    const AllocationSpaceIndex::Scope indexed(allocationSpaceIndex());
    // Nor does any top dog's end change: a listed top dog keeps its start
    // (one made below gets its start before its end is read), and its
    // step's wall-clock limit, state, preemption times and fudge change
    // under the Queues lock, which the cycle holds, or in the cycle's own
    // start hand-over and restoring of persistent top dogs, neither of
    // which runs inside the search.
    const TopDog::EndsKept ends_kept;
    // The probes move this space to the candidate times; it starts as a
    // copy of space 0, with nothing ended yet.
    const int probe = addVirtualSpace(now);
    vs.setCurrentVirtualSpace(probe);
    vs.setLastInterferingVirtualSpace(probe);
    cas->setCurrentIndexNoUpdate(Iter(-1, cas));

    // The allocations' starts come in order: only the reservations' need
    // sorting in with them. Without those the kept starts are read in
    // place: nothing joins or leaves the list until the search is over.
    const std::vector<time_t>& starts = cut_times(top_dog_tally, res_start_times);
    const time_t w = step->expectedWallClockRemaining();

    const int n = cas->getTotalResourceContainers();
    auto search = [&] {
        const LastIndexJudge judge(*this, *cas, step);
        const ClassShortSpaces short_spaces(step, w);
        const std::vector<time_t>& ends = cas->expectedEnds();
        Prober prober(*cas, ends, judge.answers_short_probes() ? &short_spaces : nullptr);
        // The runs are found by halving over the ends.
        const bool passes_refused_runs = judge.answers_short_probes() && cas->expectedEndsInOrder();
        RefusedRunPass refused_runs(ends, starts, w);
        // Each sub-interval's space pivots, in room kept for the whole search.
        std::vector<int> pivots;
        size_t r = 0;
        for (int i = 0; i < n;) {
            const time_t t = ends[static_cast<size_t>(i)];
            if (t > horizon) {
                dprintfx(D_SCHED, "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No solution exist.\n",
                         id);
                break;
            }
            dprintfx(D_RESERVATION, "RES: Time at beginning of sub-interval: %d.\n", static_cast<int>(t));
            // Past every start no later than t + w: mostly none or a few
            // since the last sub-interval, at times hundreds.
            r = static_cast<size_t>(
                first_ending_near(starts, static_cast<int>(r), static_cast<int>(starts.size()), t + w + 1));
            if (passes_refused_runs) {
                const int past = refused_runs.pastFrom(i, r, short_spaces.latestKnownShortBefore(t + w));
                if (past != i) {
                    i = past;
                    // The starts later than the run's windows, looked for
                    // rather than walked: a run may pass many.
                    if (i < n)
                        r = static_cast<size_t>(first_ending_near(starts, static_cast<int>(r),
                                                                  static_cast<int>(starts.size()),
                                                                  ends[static_cast<size_t>(i)] + w + 1));
                    continue;
                }
            }
            // Every start before r is no later than t + w.
            const bool start_at_window_end = r > 0 && starts[r - 1] == t + w;
            int j = n;
            if (r == starts.size()) {
                dprintfx(D_RESERVATION, "RES: This is the last sub-interval.\n");
            } else {
                // Past every start no later than t + w, so container i itself
                // ends early enough: j > i, and the search always moves on.
                j = cas->nextInterferenceOfEnds(i, w, starts[r]);
                dprintfx(D_RESERVATION, "RES: Time at end of sub-interval[%d]: %d.\n", static_cast<int>(r),
                         static_cast<int>(starts[r]));
            }
            dprintfx(D_SCHED, "BF PR: binary searching region [%d, %d]\n", i, j);
            if (search_sub_interval(ends, prober, i, j, judge.judges(start_at_window_end, i, j),
                                    judge.fit_grows_along(start_at_window_end),
                                    judge.fit_grows_past_first_run(start_at_window_end), pivots))
                break;
            i = j;
        }
    };
    // The first look only finds the start: the machines' refusals go
    // unlisted, and a probe that too few machines could serve ends before
    // its walk. Only a search that finds no start shows the refusals (the
    // step's message lists them); it is made again in full, over the
    // reasons and the fabric turn it began with. Dispatching records list
    // every attempt's refusals: with them on, the one search is in full.
    const std::vector<std::string> reasons_before = SchedulingReasons::recorded();
    const unsigned long fabric_before = revolving_fabric;
    const bool look_first = !dispatching_records_on();
    if (look_first) {
        FirstLook first(*this);
        search();
    } else {
        search();
    }
    if (look_first && cas->getBestSolutionIndex()._index == ClusterAvailabilitySpace::NO_SOLUTION) {
        dprintfx(D_SCHED, "BF PR: compute_top_dog_start_time(%s) no start found, searching again in full\n", id);
        SchedulingReasons::clear();
        for (const std::string& reason : reasons_before) SchedulingReasons::addReasonText(reason);
        revolving_fabric = fabric_before;
        search();
    }

    TopDog* result = nullptr;
    if (cas->getBestSolutionIndex()._index != ClusterAvailabilitySpace::NO_SOLUTION) {
        cas->setCurrentIndex(cas->getBestSolutionIndex());
        if (method != Tracker::SUSPEND) virtual_assign_step(step, cas->getBestSolutionAccumulator());
        const int c = vs.getCurrentVirtualSpace();
        for (cmStep* s : top_dog_steps(step)) {
            auto* td = new TopDog(s);
            td->virtual_space = c;
            td->setStartTime(vs.getTimeAtVirtualSpace(c));
            td->considered_at = now;
            td->recordUsage(*this);
            vs.setCurrentVirtualSpace(c);
            calculateInterfereTime(s);
            Tracker::lockMachinesOf(s, nullptr, false);
            Tracker::decreaseVirtualResourcesBy(s, method, td->replayMachines());
            Tracker::unlockMachinesOf(s);
            result = td;
        }
    } else {
        removeVirtualSpace(vs.getCurrentVirtualSpace());
    }
    cas->setStep(nullptr);
    cas->resetSchedulingState();
    step->schedule_top_dog = false;
    if (result)
        dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", id, static_cast<int>(now),
                 static_cast<int>(result->getStartTime()), static_cast<int>(result->virtual_space));
    else
        dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", id, static_cast<int>(now));
    return result;
}
