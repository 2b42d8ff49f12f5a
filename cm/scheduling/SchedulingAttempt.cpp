// One scheduling attempt of the backfill scheduler: does the step fit at
// the current virtual space, and where? A single step is tried on one
// network fabric after another with the node selection its requirements
// call for; the machines found unusable on one fabric are not looked at
// again on the next. A coscheduled set is placed step by step, each placed
// step booked while the next is tried, and every booking given back before
// the answer is returned.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "Hard.h"
#include "NodeSelectionRules.h"
#include "SchedStructs.h"
#include "SchedulePhase.h"
#include "SearchCounts.h"
#include "booking/PreemptResourcesTracker.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "machines/StepScheduleResult.h"
#include "reservations/cmReservation.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"
#include "util/VirtualSpaces.h"

#include "SchedulingServices.h"

namespace {

// Answers whether a step can be placed at the current virtual space, with an Accumulator for yes
// and null for no. schedule_step is the entry: it wraps do_schedule_step in the step's dispatching
// record and, for a coscheduled set, in temporary bookings. do_schedule_step runs the cheaper
// checks first and then one node selection per fabric, handing the check state from one
// accumulator to the next. The step's lock is held on entry and on return, but is let go in
// between for a set. A returned accumulator carries a reference that the caller has to release.
constexpr uint64_t kAttempt = 0x100000;
constexpr uint64_t kCheckState = 0x20000;
constexpr uint64_t kReservationTrace = 0x100000000;
constexpr uint64_t kReservations = 0x100100000;
constexpr int kNotEnoughMachines = 717;
constexpr int kNoLimit = 0x7fffffff;
constexpr const char* kStartLabel = "start do_schedule_step";

using Method = PreemptResourcesTracker::JobPreemptMethod_t;

bool dispatching_records_on() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

// The subject of the step's record grows by `more`.
void append_subject(cmStep* step, const string& more) {
    // A step without a record is skipped, so callers may append without testing whether records
    // are on.
    RASMsg* msg = step->cycleRecords().scheRASMsg;
    if (!msg) return;
    const char* was = msg->fields().subject ? msg->fields().subject : "";
    msg->setSubject("%s%s", was, more.c_str());
}

void start_record(cmStep* step, const string& subject) {
    // A record left from an unfinished attempt is destroyed first. The id and subject go in
    // through "%s", so a percent sign in them is not read as a format.
    delete step->cycleRecords().scheRASMsg;
    step->cycleRecordsForWrite().scheRASMsg = new RASMsg(RAS_INFO);
    step->cycleRecords().scheRASMsg->setJobStepID("%s", step->id().data());
    step->cycleRecords().scheRASMsg->setSubject("%s", subject.c_str());
}

std::string without_newlines(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\n') out += c;
    return out;
}

// The text an attempt's record carried in from the step's previous attempt
// (one attempt at a time runs, on the negotiator thread).
thread_local std::string carried_in;

// Ends the step's record: its subject kept in `_extraRASMsg` for the next
// attempt, the record queued and destroyed. Answers ">:" and the subject.
// What the subject carried in from the previous attempt is not carried on:
// each attempt would otherwise carry every earlier one, and a step that
// keeps failing would grow its records without end.
std::string finish_record(cmStep* step, bool placed) {
    RASMsg* msg = step->cycleRecords().scheRASMsg;
    if (!msg) return "";
    // The reasons are read from SchedulingReasons at this moment, so they must be recorded before
    // the record is finished and cleared only afterwards.
    if (!placed) {
        append_subject(step, " Failure");
        for (const std::string& reason : SchedulingReasons::recorded())
            msg->appendRawData(">:%s", without_newlines(reason).c_str());
    }
    std::string own = msg->fields().subject ? msg->fields().subject : "";
    if (!carried_in.empty()) {
        const size_t at = own.find(carried_in);
        // Example: "cycle 5 step s schedule >:cycle 4 step s schedule NOW Failure NOW Failure"
        // loses the middle part that came from cycle 4 and becomes "cycle 5 step s schedule NOW
        // Failure". The carried text starts with its own blank, so no double blank stays behind.
        if (at != std::string::npos) own.erase(at, carried_in.size());
        carried_in.clear();
    }
    const std::string extra = ">:" + own;
    step->cycleRecordsForWrite()._extraRASMsg = extra.c_str();
    if (RASModule* ras = RASModule::getDefRASModule()) ras->printMsg(msg, __PRETTY_FUNCTION__, __LINE__);
    delete msg;
    // Cleared after the delete, because start_record deletes whatever this pointer holds and would
    // otherwise free the record twice.
    step->cycleRecordsForWrite().scheRASMsg = nullptr;
    return extra;
}

int cycle_number() {
    SchedulingServices* daemon = SchedulingServices::current();
    return daemon ? daemon->cycleNumber() : 0;
}

std::string time_text(long t) {
    char buf[64];
    const time_t when = static_cast<time_t>(t);
    struct tm tm_buf;
    localtime_r(&when, &tm_buf);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm_buf);
    return buf;
}

// ">>>:<title>" and one ">>>>:<key> <value>..." per distinct key.
void append_overlaps(RASMsg* msg, const char* title, const std::multimap<std::string, std::string>& overlaps) {
    if (overlaps.empty()) return;
    msg->appendRawData(">>>:%s", title);
    // Walks key by key, jumping to the end of each equal range. The pairs a-1, a-2, b-3 give two
    // lines, "a 1 2" and "b 3".
    for (auto it = overlaps.begin(); it != overlaps.end();) {
        std::string line = it->first;
        const auto range = overlaps.equal_range(it->first);
        for (auto v = range.first; v != range.second; ++v) line += " " + v->second;
        msg->appendRawData(">>>>:%s", line.c_str());
        it = range.second;
    }
}

// The node selection the step's requirements call for.
struct NodeSelection {
    // The selections share this signature and their result code: 0 means placed, 1 means that the
    // next fabric may be tried, and another value ends the search.
    int (Hard::*method)(cmStep*, Accumulator*, uint64_t, int);
    const char* name;
};

// The order of the tests is the precedence: a blocking request wins over a host list, a host list
// over a task geometry, and plain node requirements are what remains.
NodeSelection node_selection_for(cmStep* step) {
    switch (step->stepVars().blockingKind) {
        // Leaves the switch, not the function, so that the host list and the geometry are looked
        // at next.
        case StepVars::BLOCKING_UNSPECIFIED: break;
        case StepVars::BLOCKING_UNLIMITED: return {&Hard::schedule_by_packing, "schedule_by_packing"};
        default: return {&Hard::schedule_by_blocking, "schedule_by_blocking"};
    }
    if (!step->host_list.empty()) return {&Hard::schedule_by_hostlist, "schedule_by_hostlist"};
    if (step->taskGeometry().length() > 0) return {&Hard::schedule_by_task_geometry, "schedule_by_task_geometry"};
    return {&Hard::schedule_by_nodes, "schedule_by_nodes"};
}

// The record's name of a method (the host-list one as the records have
// always spelt it).
const char* record_name(const NodeSelection& s) {
    return s.method == &Hard::schedule_by_hostlist ? "schedule_by_hoslist" : s.name;
}

// How many fabrics the step is tried on: one when it needs no switch
// fabric or every network statement names every switch network.
int fabrics_to_try(cmStep* step, int num_fabrics) {
    if (!step->requiresFabric()) return 1;
    // A step that needs the fabric but lists no adapter requirement skips this shortcut and is
    // tried on the full number of fabrics.
    if (step->adapterReqCount() > 0) {
        bool every = true;
        int cursor = 0;
        for (const AdapterReq* req = step->getFirstAdapterReq(cursor); req; req = step->getNextAdapterReq(cursor))
            if (!req->namesEverySwitchNetwork()) every = false;
        if (every) return 1;
    }
    // This is 0 when the cluster has no network, and do_schedule_step then answers null for a step
    // that needs a fabric.
    return num_fabrics;
}

// Goes with new (std::nothrow), which answers null where plain new would throw, so a lack of
// storage is reported through cvexcept with the caller's text.
template <typename T>
T* allocated(T* p, const char* what) {
    if (!p) cvexcept("%s", what);
    return p;
}

// The machine check state of the first try: per node its checked and
// reusable machines, and the machines unusable for the step. Only the room
// for them is made here: each selection makes the sets it writes (most
// tries of a large cluster end before any walk writes one), and the walk
// and the fabric tries read a missing set as an empty one.
void create_check_state(Accumulator* acc, int nodes) { scheduling::size_check_state(acc, static_cast<size_t>(nodes)); }

// The check state moves from the previous try's accumulator to the next.
void inherit_check_state(Accumulator* from, Accumulator* to, int nodes, const char* id) {
    if (to->stepVector_checkHistory.size() < static_cast<size_t>(nodes)) {
        to->stepVector_checkHistory.resize(static_cast<size_t>(nodes), nullptr);
        to->stepVector_reusable.resize(static_cast<size_t>(nodes), nullptr);
    }
    for (int n = 0; n < nodes; ++n) {
        const size_t i = static_cast<size_t>(n);
        // These are references into the old accumulator's vectors, so setting them to null below
        // empties its slots and leaves each set with one owner. The old vectors are indexed
        // without a test and must have at least `nodes` entries, which the sizing of the first try
        // and the resize above provide.
        BitVector*& history = from->stepVector_checkHistory[i];
        BitVector*& reusable = from->stepVector_reusable[i];
        dprintfx(kCheckState, "%s: inherit machine resource check state for Node %d: checkHistory[%d], reusable[%d]\n",
                 id, n, history ? history->ones() : 0, reusable ? reusable->ones() : 0);
        delete to->stepVector_checkHistory[i];
        delete to->stepVector_reusable[i];
        to->stepVector_checkHistory[i] = history;
        to->stepVector_reusable[i] = reusable;
        history = reusable = nullptr;
    }
    dprintfx(kCheckState, "%s: inherit machine resource check state: unusable[%d]\n", id,
             from->stepVector_unusable ? from->stepVector_unusable->ones() : 0);
    delete to->stepVector_unusable;
    to->stepVector_unusable = from->stepVector_unusable;
    from->stepVector_unusable = nullptr;
}

int node_count(cmStep* step) { return step->nodes().list.size(); }

int task_sum(cmStep* step) {
    int sum = 0;
    step->nodes().list.traverse([&sum](Node* n) { sum += n->taskCount(); });
    return sum;
}

// The smallest number of machines the step can start on: two node requirements with minimum
// instances 2 and 3 need 5.
int min_node_sum(cmStep* step) {
    int sum = 0;
    step->nodes().list.traverse([&sum](Node* n) { sum += n->minInstances(); });
    return sum;
}

}  // namespace

// The caller must hold the step's lock. `whatfor` 1 leaves out the interference calculation, here
// and for each step of a set, and the machine and global resource checks in do_schedule_step.
Accumulator* Hard::schedule_step(cmStep* cm_step, int whatfor) {
    ++scheduling::search_counts().attempts;
    VirtualSpaces& vs = virtual_spaces();
    // calculateInterfereTime works out the end of the window anew for the step being tried, so the
    // caller's value is kept here and put back before returning.
    const int saved_last = vs.getLastInterferingVirtualSpace();
    // Read once, so that a record that was started is also finished if the setting changes during
    // the attempt.
    const bool records = dispatching_records_on();
    const char* fn = __PRETTY_FUNCTION__;

    // A coscheduled step without a job has no set to walk and is handled as a single step.
    if (!cm_step->stepVars().coschedule() || !cm_step->cm_job) {
        if (records) start_record(cm_step, formatted("cycle %d step %s schedule", cycle_number(), cm_step->id().data()));
        if (whatfor != 1) calculateInterfereTime(cm_step);
        Accumulator* acc = do_schedule_step(cm_step, whatfor);
        if (whatfor != 1) vs.setLastInterferingVirtualSpace(saved_last);
        if (records) finish_record(cm_step, acc != nullptr);
        return acc;
    }

    // Chosen from the state of the step asked about and used for the whole set, so that booking
    // and giving back use the same method.
    const Method method = cm_step->state() == Step::STATE_PREEMPTED ? PreemptResourcesTracker::SUSPEND
                                                                      : PreemptResourcesTracker::TERMINATE;
    cmJob* job = cm_step->cm_job;
    const string entry_extra = cm_step->cycleRecords()._extraRASMsg;
    // Let go because the loop below locks the set's steps one at a time, and this step can be
    // among them. The extra text is copied first, while the lock still covers it.
    unlockStep(&cm_step->stepLock(), cm_step->id().data(), fn, __LINE__);

    // The set's steps in the job's order; the last one is never booked.
    std::vector<cmStep*> set;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = job->getFirstCoscheduleStep(link); s; s = job->getNextCoscheduleStep(link)) set.push_back(s);

    std::vector<Accumulator*> placements;
    std::string gathered;
    // An empty set counts as failed, which keeps placements.front() from being reached on an empty
    // vector.
    bool failed = set.empty();
    for (size_t i = 0; i < set.size(); ++i) {
        cmStep* s = set[i];
        dprintfx(kAttempt, "schedule_step: looking at coschedule step %s\n", s->id().data());
        lockStepReadToPromote(&s->stepLock(), s->id().data(), fn, __LINE__);
        if (records) {
            start_record(s, formatted("cycle %d coschedule step %s schedule step", cycle_number(), s->id().data()));
            s->cycleRecordsForWrite()._extraRASMsg = entry_extra;
        }
        if (whatfor != 1) calculateInterfereTime(s);
        Accumulator* acc = do_schedule_step(s, whatfor);
        // Gathered before the result is tested, so the text of the step that failed is included
        // too.
        if (records) gathered += finish_record(s, acc != nullptr);
        if (!acc) {
            unlockStep(&s->stepLock(), s->id().data(), fn, __LINE__);
            dprintfx(kAttempt, "schedule_step: coschedule step %s can not be scheduled\n", s->id().data());
            failed = true;
            break;
        }
        // Links the placements in set order; the first one stands for the whole set when it is
        // returned.
        if (!placements.empty()) placements.back()->nextAccumulator(acc);
        placements.push_back(acc);
        // Booking makes the next step see the resources as taken. In a set of three, steps 0 and 1
        // are booked and step 2 is not, since nothing is tried after it.
        if (i + 1 < set.size()) {
            if (method != PreemptResourcesTracker::SUSPEND) virtual_assign_single_step(s, acc);
            PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
            PreemptResourcesTracker::decreaseVirtualResourcesBy(s, method, false);
            PreemptResourcesTracker::unlockMachinesOf(s);
        }
        unlockStep(&s->stepLock(), s->id().data(), fn, __LINE__);
    }

    // Every booking comes back, whichever step failed: each placed step but
    // the set's last was booked.
    for (size_t i = 0; i < placements.size() && i + 1 < set.size(); ++i) {
        // With three steps and a failure at the second, one placement exists and one booking is
        // undone. If all three were placed, the bound i + 1 < 3 undoes steps 0 and 1.
        cmStep* s = set[i];
        lockStepReadToPromote(&s->stepLock(), s->id().data(), fn, __LINE__);
        // The value now in force belongs to the step tried last, so this step's own window end is
        // worked out again before its resources are given back.
        if (whatfor != 1) vs.setLastInterferingVirtualSpace(computeLastInterferingVirtualSpace(s));
        PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
        // Runs the booking backwards: the resources are given back first and the virtual
        // assignment is removed after that, because the giving back still works on the assigned
        // step.
        PreemptResourcesTracker::increaseVirtualResourcesBy(s, method, false);
        PreemptResourcesTracker::unlockMachinesOf(s);
        if (method != PreemptResourcesTracker::SUSPEND) {
            lockStepPromote(&s->stepLock(), s->id().data(), fn, __LINE__);
            virtual_unassign_single_step(s);
            lockStepDemote(&s->stepLock(), s->id().data(), fn, __LINE__);
        }
        unlockStep(&s->stepLock(), s->id().data(), fn, __LINE__);
    }

    // Locked again before any return, so the caller finds the step held as it was on entry.
    lockStepReadToPromote(&cm_step->stepLock(), cm_step->id().data(), fn, __LINE__);
    vs.setLastInterferingVirtualSpace(saved_last);
    if (records) cm_step->cycleRecordsForWrite()._extraRASMsg = gathered.c_str();
    if (!failed) return placements.front();

    const string reason("Not enough resources to start all job steps in the set of coscheduled job steps.\n");
    // One reason for the set replaces those of the single step that failed. With records on,
    // finish_record has already copied the single reasons into that step's record.
    SchedulingReasons::clear();
    SchedulingReasons::addReason(reason);
    if (records) {
        cm_step->cycleRecordsForWrite()._extraRASMsg += ">:";
        cm_step->cycleRecordsForWrite()._extraRASMsg += without_newlines(reason.data()).c_str();
    }
    if (!placements.empty()) placements.front()->rel_ref("schedule failed.");
    return nullptr;
}

// Takes a preempted step out early, then tests end times, idle machines and global resources, and
// searches nodes last, since the search is the costly part. It expects the last interfering
// virtual space to be set already.
Accumulator* Hard::do_schedule_step(cmStep* cm_step, int whatfor) {
    VirtualSpaces& vs = virtual_spaces();
    const char* id = cm_step->id().data();
    const int current = vs.getCurrentVirtualSpace();
    RASMsg* msg = cm_step->cycleRecords().scheRASMsg;

    if (msg) {
        // Cleared even when there is nothing to carry, so that finish_record does not cut another
        // step's text out of this subject.
        carried_in.clear();
        if (cm_step->cycleRecords()._extraRASMsg.length() > 0) {
            carried_in = std::string(" ") + cm_step->cycleRecords()._extraRASMsg.data();
            append_subject(cm_step, carried_in.c_str());
            cm_step->clearCycleText(&cmStep::CycleRecords::_extraRASMsg);
        }
        const int phase = current_schedule_phase().load();
        // Three outcomes: phases up to DYNAMIC_PHASE or beyond DYNAMIC_PREEMPT_TOPDOG_PHASE name
        // the time or space, the latter phase itself is named PREEMPT TOPDOG, and the phases
        // between the two add nothing.
        if (phase <= DYNAMIC_PHASE || phase > DYNAMIC_PREEMPT_TOPDOG_PHASE) {
            if (current == 0) {
                append_subject(cm_step, " NOW");
            } else {
                append_subject(cm_step, formatted(" in virtual space %d", current));
                msg->appendRawData(">:virtual space %d is at %s", current,
                                   time_text(vs.getTimeAtCurrentVirtualSpace()).c_str());
            }
        } else if (phase == DYNAMIC_PREEMPT_TOPDOG_PHASE) {
            append_subject(cm_step, " PREEMPT TOPDOG");
        }
        const int last = vs.getLastInterferingVirtualSpace();
        const long start = vs.getTimeAtCurrentVirtualSpace();
        // An index outside the existing spaces falls back to the start time, which makes the
        // window empty and skips the overlap search below.
        const long end = last >= 0 && last < vs.getNumberVirtualSpaces() ? vs.getTimeAtVirtualSpace(last) : start;
        if (start != end) {
            msg->appendRawData(">:Difference of Resource Pool's Time Window");
            msg->appendRawData(">>:Start Time:%s>>:Virtual Space:%d", time_text(start).c_str(), current);
            msg->appendRawData(">>:End Time:%s>>:Virtual Space:%d", time_text(end).c_str(), last);
            std::multimap<std::string, std::string> steps;
            searchOverlapJobStep(steps, start, end);
            append_overlaps(msg, "Job Steps", steps);
            std::multimap<std::string, std::string> reservations;
            searchOverlapReservation(reservations, start, end);
            append_overlaps(msg, "Reservations", reservations);
        }
    }

    // A preempted step gets no node search: its requirements are set up and tested for the suspend
    // method, and the result decides alone. Both happen under one hold of the machine locks, which
    // is released before the branch so that neither outcome keeps it.
    if (cm_step->state() == Step::STATE_PREEMPTED) {
        PreemptResourcesTracker::lockMachinesOf(cm_step, nullptr, false);
        PreemptResourcesTracker::initializeRequirementsOnResources(cm_step, PreemptResourcesTracker::SUSPEND, false);
        const bool free_again = do_test_schedule_with_requirements(cm_step, PreemptResourcesTracker::SUSPEND, true);
        PreemptResourcesTracker::unlockMachinesOf(cm_step);
        if (!free_again) {
            if (msg) msg->appendRawData(">:schedule suspend preempted step %s failure", id);
            return nullptr;
        }
        // The step is marked as resumed only in an attempt for now; a success in a future space
        // leaves these marks alone.
        if (cm_step->schedule_for_now && !cm_step->holds_adapter_resources) {
            cm_step->preemptedStepStarted();
            cm_step->preempted_resume = true;
        }
        if (msg) {
            append_subject(cm_step, " Success");
            msg->appendRawData(">:schedule suspend preempted step  %s success", id);
        }
        // It names no machines: being non-null is the answer. It carries a reference as a real
        // placement does, so callers can release both alike.
        auto* acc = allocated(new (std::nothrow) Accumulator(1), "No storage for an Accumulator.");
        acc->get_ref("superficial acc to tell that the step could be scheduled.");
        return acc;
    }

    dprintfx(kReservationTrace, "Checking step's end time against reservation's time.\n");
    cmReservation* fr_reservation = cm_step->getCurrentReservationWithFR();
    // The reservation comes with a reference, so it has to be released on the refusal below as
    // well as on the normal way out.
    if (!fr_reservation) {
        if (!stepWCLLessThanReservationDuration(cm_step, 0)) return nullptr;
    } else {
        dprintfx(kReservationTrace, "Step is bound to a reservation with FR.\n");
        if (!cm_step->check_step_has_FR()) {
            dprintfx(kReservationTrace, "Step does not request any floating resources.\n");
        } else {
            dprintfx(kReservationTrace, "Step has floating resources.\n");
            // The end time matters just for a step that itself requests floating resources;
            // another step in the same reservation passes without this test.
            if (!cm_step->willEndBy(fr_reservation->getReservationEndTime())) {
                const string reason(
                    "Step has floating resources in a reservation with floating resources which end time is beyond "
                    "its reservation's end time.");
                SchedulingReasons::addReason(reason);
                dprintfx(kReservations, "RES: Step %s: %s\n", id, reason.data());
                fr_reservation->rel_ref(__PRETTY_FUNCTION__);
                return nullptr;
            }
        }
        fr_reservation->rel_ref(__PRETTY_FUNCTION__);
    }

    // Stands for "no limit" until globalResource_check lowers it. Since it is the largest int, the
    // std::min below then keeps the step's own maximum.
    int max_nodes_limit = kNoLimit;
    int max_tasks_limit = kNoLimit;
    if (whatfor != 1) {
        if (cm_step->stepVars().blockingKind == StepVars::BLOCKING_UNSPECIFIED && cm_step->isNotShared()) {
            const int available = num_idle_machines_avail.getVirtual(current, vs.getLastInterferingVirtualSpace());
            const int needed = min_node_sum(cm_step);
            // With 3 idle machines and a need of 4 the step is refused here, before any search. A
            // scale-across step goes on, because it can be answered with a partial placement at
            // the end of a try.
            if (available < needed && !cm_step->stepVars().scaleAcross()) {
                StepScheduleResult::storeGlobalScheduleResult(
                    kNotEnoughMachines, "Not enough %s to start step %s, available = %d, needed = %d\n",
                    "idle machines", id, available, needed);
                string reason;
                reason.sprintf("Not enough %s to start step %s which specified \"%s\", available = %d, needed = %d\n",
                               "idle machines", id, "node_usage = not_shared", available, needed);
                SchedulingReasons::addReason(reason);
                dprintfx(kAttempt, "do_schedule_step: %s", reason.data());
                return nullptr;
            }
        }
        if (globalResource_check(cm_step, max_nodes_limit, max_tasks_limit)) return nullptr;
    }

    // Example: a step maximum of 64 and a limit of 40 give 40; with the limit untouched the result
    // stays 64.
    cm_step->max_cluster_tasks_virtual = std::min(cm_step->max_cluster_tasks, max_tasks_limit);
    CvCluster* cluster = CvConfig::this_cluster;

    // A copy, so the number of fabrics and the indexes below stay consistent through all tries.
    // Without a cluster the list is empty and the fabric number used is 0.
    const std::vector<uint64_t> networks = cluster ? cluster->get_networkid_list_copy() : std::vector<uint64_t>{};
    const int num_fabrics = static_cast<int>(networks.size());
    dprintfx(kAttempt, "schedule_step:: num_fabrics = %d.\n", num_fabrics);
    const int tries = fabrics_to_try(cm_step, num_fabrics);
    // Moves on once per attempt, so successive attempts do not all begin with the same fabric.
    ++revolving_fabric;
    if (tries <= 0) return nullptr;

    const NodeSelection selection = node_selection_for(cm_step);
    const int nodes = node_count(cm_step);
    Accumulator* previous = nullptr;
    for (int i = 0; i < tries; ++i) {
        // A maximum of 0 is replaced in the step itself by its task total, so later tries and
        // attempts find it filled in.
        if (cm_step->max_nodes == 0) cm_step->max_nodes = task_sum(cm_step);
        // Never fewer slots than nodes: a node of no task still has its slot.
        auto* acc = allocated(new (std::nothrow) Accumulator(std::max(cm_step->max_nodes, nodes)),
                              "No storage for an Accumulator.");
        acc->get_ref(kStartLabel);
        if (!previous) {
            create_check_state(acc, nodes);
        } else {
            // The sets are taken over before the old accumulator is released, because they are
            // still needed to pass over machines already found unusable.
            inherit_check_state(previous, acc, nodes, __PRETTY_FUNCTION__);
            previous->rel_ref("after resuing old acc");
            previous = nullptr;
        }
        // Example with two networks: a counter of 5 tries index 5 % 2 = 1 and then 6 % 2 = 0, and
        // the next attempt starts with 0. With a single try the remainder is 0, so the first
        // network is used.
        const uint64_t fabric =
            num_fabrics > 0 ? networks[static_cast<size_t>((static_cast<uint64_t>(i) + revolving_fabric) %
                                                           static_cast<uint64_t>(tries))]
                            : 0;
        acc->fabric = fabric;
        // Set before the selection runs and replaced on each try; it keeps the last fabric tried
        // after the function returns.
        CvSwitchAdapter::_use_fabric_global = fabric;
        dprintfx(kAttempt, "Attempting fabric number %llu [%d] for step %s.\n", static_cast<unsigned long long>(fabric),
                 i, id);
        if (msg) msg->appendRawData(">:%s", record_name(selection));
        const int result = (this->*selection.method)(cm_step, acc, fabric, whatfor);
        dprintfx(kCheckState, "%s: %s returns %d.\n", __PRETTY_FUNCTION__, selection.name, result);
        if (result == 0) {
            if (whatfor == 1) {
                dprintfx(kReservations,
                         "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n",
                         id);
            } else if (current == 0) {
                dprintfx(kAttempt, "Step %s can start NOW, virtual space V%d..%d\n", id, current,
                         vs.getLastInterferingVirtualSpace());
                // Done only for a start now; a placement in a future space leaves the step's
                // messages as they are.
                cm_step->clearMessages();
            } else {
                dprintfx(kAttempt, "Step %s can start in FUTURE, V%d..%d\n", id, current,
                         vs.getLastInterferingVirtualSpace());
            }
            if (msg) append_subject(cm_step, " Success");
            // Returned with the reference taken at the start of the try, which passes to the
            // caller.
            return acc;
        }
        if (cm_step->cm_job)
            dprintfx(kAttempt, "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n",
                     __PRETTY_FUNCTION__, id, current, acc->taskCount());
        // A scale-across step accepts a try that placed at least one task, although the selection
        // did not report success. The remaining fabrics are then not tried.
        if (cm_step->stepVars().scaleAcross() && acc->taskCount() > 0) return acc;
        previous = acc;
        // Only result 1 leads to another fabric. After any other failure `previous` still holds
        // this try's accumulator, which is released below the loop.
        if (result != 1) break;
    }
    if (previous) previous->rel_ref("clean up acc_old");
    return nullptr;
}
