// Scheduling with preemption: the smallest set of running steps, starts and
// top dogs whose resources let a waiting step start now, found by testing
// with every candidate preempted, a binary search for the shortest
// preempting prefix of the ordered candidates and a pass that keeps every
// candidate of that prefix the step can do without; then the start goes to
// the job-start collection with the preemptions it waits for.
//
// Nothing is preempted before the start has been handed over: the keep
// pass only decides, the hand-over follows, and the starts and top dogs of
// the set are withdrawn only once the collection holds or has sent the
// start. A hand-over that sends nothing gives every booking of the search
// back, and the step stays waiting.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ClusterAvailabilityPreemptSpace.h"
#include "Hard.h"
#include "JobSortHeuristic.h"
#include "JobStartPreemptCollection.h"
#include "SchedulePhase.h"
#include "TopDog.h"
#include "booking/MachineChunks.h"
#include "config/ClassRules.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;
using Iter = ClusterAvailabilitySpace::iterator;

constexpr uint64_t kSearch = 0x100000;
constexpr uint64_t kPmptLog = 0x20000;
constexpr uint64_t kFloating = 0x500000000ULL;

bool ras_on(cmStep*) {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

// One line of the step's preemption RAS text, when those records are on.
template <class... Args>
void ras(cmStep* step, const char* format, Args... args) {
    if (!ras_on(step)) return;
    string line;
    line.sprintf(format, args...);
    step->cycleRecordsForWrite().preemptRASMsg += line;
}
void ras(cmStep* step, const char* text) {
    if (!ras_on(step)) return;
    step->cycleRecordsForWrite().preemptRASMsg += text;
}

// The step's coscheduled set in its job's order, or the step alone.
std::vector<cmStep*> set_of(cmStep* step) {
    if (!step->stepVars().coschedule() || !step->cm_job) return {step};
    std::vector<cmStep*> set;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link))
        set.push_back(s);
    if (set.empty()) set.push_back(step);
    return set;
}

// The preemption record of a step that gives way to `preemptor` (or, for
// "N/A", of a step that resumes), followed by its log line. The caller
// holds the step for write.
void record_preemption(cmStep* step, const char* preemptor, time_t now, time_t preemptor_end, int state, int event) {
    cmStep::PreemptionAndHold& p = step->preemptionAndHoldForWrite();
    p.preemptor = preemptor;
    p.preempted_time = now;
    p.preemptor_end_time = preemptor_end;
    p.pmpt_state = state;
    p.pmpt_event = event;
    step->generatePreemptionLog();
}

// The distinct machines of the steps, in order of first appearance.
std::vector<cmMachine*> machines_of(const std::vector<cmStep*>& steps) {
    std::vector<cmMachine*> all;
    std::unordered_set<cmMachine*> seen;
    for (cmStep* s : steps) {
        UiLink<Node>* link = nullptr;
        for (Node* n = s->cmGetFirstNode(link); n; n = s->cmGetNextNode(link))
            for (const NodeMachine& nm : node_machines(n))
                if (seen.insert(nm.machine).second) all.push_back(nm.machine);
    }
    return all;
}

// The running steps a running candidate (a step or a coscheduled list)
// stands for; `odd` is set when a list holds a member of another kind.
std::vector<ResourceUpdatingCMStepContainer*> running_members(ResourceUpdatingContainer* c, bool& odd) {
    odd = false;
    if (c->type() == CM_STEP) return {static_cast<ResourceUpdatingCMStepContainer*>(c)};
    std::vector<ResourceUpdatingCMStepContainer*> members;
    for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->getMembers()) {
        if (m->type() == CM_STEP)
            members.push_back(static_cast<ResourceUpdatingCMStepContainer*>(m));
        else
            odd = true;
    }
    return members;
}

// One call of the search: what it decided and what it must undo.
class PreemptionSearch {
public:
    PreemptionSearch(Hard& hard, cmStep* step) : hard(hard), step(step), id(step->id().data()) {}

    bool run();

private:
    bool refused();
    void startResume();
    void undoResume();
    // The lowest prefix index at which the step fits (|P_s| - 1 when only
    // every candidate preempted lets it).
    int lowestFittingIndex(int total);
    void placeAt(int k);
    void decide(int k);
    void decideRunning(int i, ResourceUpdatingContainer* c);
    bool mustGoByRule(ResourceUpdatingContainer* c, const std::vector<ResourceUpdatingCMStepContainer*>& members,
                      bool odd);
    bool fitsWithout(ResourceUpdatingContainer* c, const std::vector<ResourceUpdatingCMStepContainer*>& members);
    void resetOwnRequirements(const std::vector<cmStep*>& own);
    void keep(int i, ResourceUpdatingContainer* c);
    void preemptRunning(int i, ResourceUpdatingContainer* c, const std::vector<ResourceUpdatingCMStepContainer*>& members);
    bool handOver();
    void giveBackFailedHandOver();
    void withdrawStart(int i, ResourceUpdatingStartingCMStepContainer* c);
    void withdrawTopDog(int i, ResourceUpdatingTopDogContainer* c);
    void withdrawOneTopDog(ResourceUpdatingTopDogContainer* c);
    const std::vector<ResourceUpdatingTopDogContainer*>& topDogsOfJob(cmJob* job);
    void recordDirectPreemptions();
    void rescheduleTopDogs();
    void addToFloatingPreemptors();
    void releaseOwnLock() { unlockStep(&step->stepLock(), id, __PRETTY_FUNCTION__, __LINE__); }
    void retakeOwnLock() { lockStepReadToPromote(&step->stepLock(), id, __PRETTY_FUNCTION__, __LINE__); }

    Hard& hard;
    cmStep* step;
    const char* id;
    bool resuming = false;
    bool coscheduled = false;
    Tracker::JobPreemptMethod_t method = Tracker::TERMINATE;
    time_t now = 0;
    ClusterAvailabilityPreemptSpace* space = nullptr;

    int remaining = 0;  // still to preempt of the prefix (the keep test needs two)
    int kept = 0;
    int preempted = 0;
    std::vector<cmStep*> direct;
    std::vector<cmStep*> indirect;
    std::vector<cmStep*> resume_list;
    std::vector<std::pair<int, ResourceUpdatingContainer*>> to_withdraw;  // starts and top dogs, in order
    std::vector<cmStep*> top_dogs_to_reschedule;
    std::optional<std::unordered_map<cmJob*, std::vector<ResourceUpdatingTopDogContainer*>>> top_dogs_by_job;
    // The keep tests read the requirements of the step's own counters: the
    // first test resets them all, each later one only what the steps raised
    // since (tested candidates, kept ones booked again, the step's own set
    // in a coscheduled test). The cycle holds Queues and the server path
    // throughout, so no other thread collects requirements meanwhile. No
    // scope: the next test resets in full.
    std::optional<Tracker::RequirementScope> own_counters;
    std::vector<cmStep*> raised;
};

bool PreemptionSearch::refused() {
    if (step->bound_reservation) {
        ras(step, ">:Failure:%s is bound to reservation; preemption disabled for it.", id);
        dprintfx(D_SCHED, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n", id);
        return true;
    }
    if (!step->canPreempt()) {
        ras(step, coscheduled ? ">:Failure:Coschedule step %s has no preempt rules defined ."
                              : ">:Failure:%s has no preempt rules defined.",
            step->cycleRecords()._extraRASMsg.data());
        step->clearCycleText(&cmStep::CycleRecords::_extraRASMsg);
        dprintfx(D_SCHED, "BF PR: PREEMPT. %s has no preempt rules defined.\n", id);
        return true;
    }
    return false;
}

void PreemptionSearch::startResume() {
    resuming = step->state() == Step::STATE_PREEMPTED;
    method = resuming ? Tracker::SUSPEND : Tracker::TERMINATE;
    if (coscheduled) {
        step->preemptedStepStartOnCoscheduleStep();
        step->turnOnTryPreemptionOnCoscheduleStep();
    } else if (resuming) {
        if (!step->holds_adapter_resources) step->preemptedStepStarted();
        step->try_preemption = true;
    }
}

void PreemptionSearch::undoResume() {
    if (coscheduled) {
        step->emptyPreemptedStepOnCoscheduleStep();
        step->turnOffTryPreemptionOnCoscheduleStep();
    } else if (resuming) {
        if (!step->holds_adapter_resources) step->emptyPreemptedStep();
        step->try_preemption = false;
    }
}

int PreemptionSearch::lowestFittingIndex(int total) {
    int first = 0;
    int count = total - 1;
    while (count > 0) {
        const int half = count / 2;
        const int mid = first + half;
        if (*Iter(mid, space)) {
            count = half;
        } else {
            first = mid + 1;
            count = count - half - 1;
        }
    }
    return first;
}

void PreemptionSearch::placeAt(int k) {
    space->setCurrentIndex(Iter(k, space));
    if (!resuming) {
        Accumulator* acc = space->getBestSolutionAccumulator();
        hard.virtual_assign_step(step, acc);
        step->lockPromote();
        Hard::keepPlacementForStart(step, acc);
        step->lockDemote();
        return;
    }
    step->lockPromote();
    record_preemption(step, "N/A", now, now, cmStep::PMPT_PREEMPTED_STATE, cmStep::PMPT_RESUMED);
    step->lockDemote();
}

bool PreemptionSearch::mustGoByRule(ResourceUpdatingContainer* c,
                                    const std::vector<ResourceUpdatingCMStepContainer*>& members, bool odd) {
    if (members.empty()) return false;
    int rule = PREEMPT_ENOUGH;
    step->getPreemptRuleForStep(members.front()->getCMStep(), rule);
    if (rule != PREEMPT_ALL) return false;
    if (c->type() == LIST && odd) {
        dprintfx(D_ALWAYS, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n");
        return true;
    }
    for (ResourceUpdatingCMStepContainer* m : members)
        if (step->sharesMachinesWithStep(m->getCMStep())) return true;
    return false;
}

// Whether the step still fits with the candidate's resources held: its own
// requirements and the candidate's under one write lock of each machine.
bool PreemptionSearch::fitsWithout(ResourceUpdatingContainer* c,
                                   const std::vector<ResourceUpdatingCMStepContainer*>& members) {
    std::vector<cmStep*> steps = set_of(step);
    const size_t own = steps.size();
    for (ResourceUpdatingCMStepContainer* m : members) steps.push_back(m->getCMStep());
    const std::vector<cmMachine*> machines = machines_of(steps);
    Tracker::lockMachinesOf(machines);
    resetOwnRequirements({steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(own)});
    for (ResourceUpdatingCMStepContainer* m : members) {
        Tracker::increaseRequirementsOnResourcesBy(m->getCMStep(), m->getPreemptMethod(), false);
        raised.push_back(m->getCMStep());
        dprintfx(D_SCHED, "BF PR: req=%s, cur=%s\n", m->getCMStep()->id().data(), id);
    }
    // A coscheduled test raises each member of the set it passes.
    if (coscheduled) raised.insert(raised.end(), steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(own));
    if (c->type() == LIST && members.size() != static_cast<ResourceUpdatingContainerList*>(c)->getMembers().size())
        dprintfx(D_ALWAYS, "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never get here (1)!\n");
    const bool ok = hard.test_schedule_with_requirements(step, method);
    Tracker::unlockMachinesOf(machines);
    return ok;
}

// A kept candidate booked again leaves its requirements raised as its test
// did: it is on `raised` already.
void PreemptionSearch::resetOwnRequirements(const std::vector<cmStep*>& own) {
    if (!own_counters) {
        for (cmStep* s : own) Tracker::initializeRequirementsOnResources(s, Tracker::SUSPEND, false);
        own_counters = Tracker::requirementScopeOf(own);
    } else {
        for (cmStep* r : raised) Tracker::resetRequirementsRaisedBy(r, *own_counters);
    }
    raised.clear();
}

void PreemptionSearch::keep(int i, ResourceUpdatingContainer* c) {
    c->decreaseVirtualResources();
    c->turnOffResourceUpdating();
    --remaining;
    ++kept;
    dprintfx(kPmptLog, "PMPT LOG: step %s will not be preempted\n", c->name());
    ras(step, ">>:index %d step %s  will not be preempted", i, c->name());
}

void PreemptionSearch::preemptRunning(int i, ResourceUpdatingContainer* c,
                                      const std::vector<ResourceUpdatingCMStepContainer*>& members) {
    ++preempted;
    if (c->type() == CM_STEP) {
        direct.push_back(members.front()->getCMStep());
        dprintfx(kPmptLog, "PMPT LOG: step %s will be preempted\n", c->name());
        ras(step, ">>:index %d  step %s will be preempted", i, c->name());
        return;
    }
    ras(step, ">>:index %d:coschedule step", i);
    for (ResourceUpdatingCMStepContainer* m : members) {
        direct.push_back(m->getCMStep());
        dprintfx(kPmptLog, "PMPT LOG: step %s will be preempted\n", m->name());
        ras(step, ">>>:coschedule step %s will be preempted", m->name());
    }
    if (members.size() != static_cast<ResourceUpdatingContainerList*>(c)->getMembers().size())
        dprintfx(D_ALWAYS, "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never get here (2)!\n");
}

void PreemptionSearch::decideRunning(int i, ResourceUpdatingContainer* c) {
    if (c->type() == LIST) {
        const auto& all = static_cast<ResourceUpdatingContainerList*>(c)->getMembers();
        if (all.empty() || all.front()->type() != CM_STEP) {
            dprintfx(D_ALWAYS, "BF PR: ERROR - schedule_step_using_preemption received LIST with RUC of unsupported type=%d!\n",
                     all.empty() ? -1 : static_cast<int>(all.front()->type()));
            // Neither tested nor preempted: its resources stay with it.
            // Booked again by what it holds, it may raise any counter.
            c->decreaseVirtualResources();
            own_counters.reset();
            c->turnOffResourceUpdating();
            --remaining;
            return;
        }
    }
    bool odd = false;
    const std::vector<ResourceUpdatingCMStepContainer*> members = running_members(c, odd);
    if (!mustGoByRule(c, members, odd) && remaining > 1 && fitsWithout(c, members)) {
        keep(i, c);
        return;
    }
    preemptRunning(i, c, members);
}

// The keep pass over the prefix 0..k: running candidates are kept or
// listed for the start; starts and top dogs are always preempted, later.
void PreemptionSearch::decide(int k) {
    for (int i = 0; i <= k; ++i) {
        ResourceUpdatingContainer* c = space->getResourceUpdatingContainer(i);
        switch (c->type()) {
            case CM_STEP:
            case LIST:
                decideRunning(i, c);
                break;
            case STARTING_CM_STEP: {
                to_withdraw.emplace_back(i, c);
                cmStep* s = static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->getStartingCMStepContainer()->cm_step;
                for (cmStep* m : set_of(s)) {
                    m->lockRead();
                    const bool was_resuming = m->state() == Step::STATE_PREEMPTED;
                    m->unlock();
                    if (was_resuming) resume_list.push_back(m);
                }
                break;
            }
            case TOP_DOG_STEP:
                if (c->isResourceUpdatingOn()) to_withdraw.emplace_back(i, c);
                break;
            default:
                break;
        }
    }
}

// The start with its dependencies goes to the collection: true when the
// collection holds it or sent it.
bool PreemptionSearch::handOver() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    const int orders = collection->addStartingCMStep(step, direct, indirect, resume_list);
    return orders > 0 || collection->findStartingStep(step) != collection->startingStepsEnd();
}

// Everything the search booked or gave back is as before it: the running
// candidates were booked again before the hand-over, the starts and top
// dogs are booked again here, and the step's placement is taken back.
void PreemptionSearch::giveBackFailedHandOver() {
    for (auto& [i, c] : to_withdraw) c->decreaseVirtualResources();
    to_withdraw.clear();
    if (!resuming) {
        step->lockPromote();
        hard.virtual_unassign_step(step);
        Hard::keepPlacementForStart(step, nullptr);
        step->lockDemote();
    }
    dprintfx(D_ALWAYS, "BF PR: PREEMPT. The start of %s was not handed over; nothing is preempted.\n", id);
    ras(step, ">:Failure:the start of %s could not be handed over", id);
}

void PreemptionSearch::withdrawStart(int i, ResourceUpdatingStartingCMStepContainer* c) {
    StartingCMStepContainer* entry = c->getStartingCMStepContainer();
    cmStep* s = entry->cm_step;
    s->get_ref(__PRETTY_FUNCTION__);
    c->turnOffResourceUpdating();
    ++preempted;
    lockStepWrite(&s->stepLock(), s->id().data(), __PRETTY_FUNCTION__, __LINE__);
    record_preemption(s, id, now, step->expectedEndTime(now), cmStep::PMPT_STARTING, cmStep::PMPT_PREEMPTED);
    unlockStep(&s->stepLock(), s->id().data(), __PRETTY_FUNCTION__, __LINE__);
    string subject = s->generatePreemptionRASMsg();
    ras(step, ">:%s", subject.data());
    dprintfx(kPmptLog, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", s->id().data(), id);
    JobStartPreemptCollection::theInstance()->preemptStartingCMStep(entry);

    const std::vector<cmStep*> set = set_of(s);
    if (set.size() == 1) ras(step, ">>:index %d  step %s will be preempted", i, s->id().data());
    for (cmStep* m : set) {
        if (set.size() > 1) ras(step, ">>>:coschedule step %s will be preempted", m->id().data());
        lockStepWrite(&m->stepLock(), m->id().data(), __PRETTY_FUNCTION__, __LINE__);
        if (m->state() != Step::STATE_PREEMPTED) m->removeStartingPreemptingStep(step);
        unlockStep(&m->stepLock(), m->id().data(), __PRETTY_FUNCTION__, __LINE__);
    }
    lockStepWrite(&s->stepLock(), s->id().data(), __PRETTY_FUNCTION__, __LINE__);
    if (s->state() == Step::STATE_IDLE) hard.virtual_unassign_step(s);
    unlockStep(&s->stepLock(), s->id().data(), __PRETTY_FUNCTION__, __LINE__);
    s->rel_ref(__PRETTY_FUNCTION__);
}

// One top dog given up: its step gives way, the top dog leaves the time
// line and is destroyed, and its step's start is searched again later.
void PreemptionSearch::withdrawOneTopDog(ResourceUpdatingTopDogContainer* c) {
    TopDog* td = c->getTopDog();
    cmStep* e = td->cm_step;
    // Kept until its start has been searched again: the top dog's
    // reference goes with it.
    e->get_ref(__PRETTY_FUNCTION__);
    c->turnOffResourceUpdating();
    ++preempted;
    lockStepWrite(&e->stepLock(), e->id().data(), __PRETTY_FUNCTION__, __LINE__);
    record_preemption(e, id, now, step->expectedEndTime(now), cmStep::PMPT_TOP_DOG, cmStep::PMPT_PREEMPTED);
    string subject = e->generatePreemptionRASMsg();
    ras(step, ">:%s", subject.data());
    dprintfx(kSearch, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", e->id().data(), id);
    td->preempt(hard);
    c->setTopDog(nullptr);
    delete td;
    if (e->state() == Step::STATE_IDLE) hard.virtual_unassign_single_step(e);
    unlockStep(&e->stepLock(), e->id().data(), __PRETTY_FUNCTION__, __LINE__);
    if (e->secondary_coschedule_step)
        e->rel_ref(__PRETTY_FUNCTION__);
    else
        top_dogs_to_reschedule.push_back(e);
}

// The top-dog containers of the space by their steps' job, in its order,
// gathered once: a coscheduled top dog of the set needs its job's others
// without a walk over every candidate.
const std::vector<ResourceUpdatingTopDogContainer*>& PreemptionSearch::topDogsOfJob(cmJob* job) {
    if (!top_dogs_by_job) {
        top_dogs_by_job.emplace();
        for (int j = 0; j < space->getTotalResourceContainers(); ++j) {
            ResourceUpdatingContainer* o = space->getResourceUpdatingContainer(j);
            if (o->type() != TOP_DOG_STEP) continue;
            auto* t = static_cast<ResourceUpdatingTopDogContainer*>(o);
            cmStep* s = t->getTopDog() ? t->getTopDog()->cm_step : nullptr;
            if (s && s->cm_job) (*top_dogs_by_job)[s->cm_job].push_back(t);
        }
    }
    return (*top_dogs_by_job)[job];
}

void PreemptionSearch::withdrawTopDog(int i, ResourceUpdatingTopDogContainer* c) {
    if (!c->isResourceUpdatingOn() || !c->getTopDog()) return;  // taken with its coscheduled set
    cmStep* d = c->getTopDog()->cm_step;
    std::vector<ResourceUpdatingTopDogContainer*> taken;
    if (!d->stepVars().coschedule() || !d->cm_job) {
        ras(step, ">>:index %d step %s  will be preempted", i, d->id().data());
        taken.push_back(c);
    } else {
        ras(step, ">>:index %d coschedule step ", i);
        for (ResourceUpdatingTopDogContainer* t : topDogsOfJob(d->cm_job)) {
            if (!t->isResourceUpdatingOn() || !t->getTopDog()) continue;
            ras(step, ">>>:step %s will be preempted", t->name());
            taken.push_back(t);
        }
    }
    releaseOwnLock();
    for (ResourceUpdatingTopDogContainer* t : taken) withdrawOneTopDog(t);
    retakeOwnLock();
}

void PreemptionSearch::recordDirectPreemptions() {
    for (cmStep* p : direct) {
        lockStepWrite(&p->stepLock(), p->id().data(), __PRETTY_FUNCTION__, __LINE__);
        record_preemption(p, id, now, step->expectedEndTime(now), cmStep::PMPT_RUNNING, cmStep::PMPT_PREEMPTED);
        p->log_preempted_resources();
        unlockStep(&p->stepLock(), p->id().data(), __PRETTY_FUNCTION__, __LINE__);
        string subject = p->generatePreemptionRASMsg();
        ras(step, ">:%s", subject.data());
    }
}

void PreemptionSearch::rescheduleTopDogs() {
    for (cmStep* d : top_dogs_to_reschedule) {
        const char* d_id = d->id().data();
        releaseOwnLock();
        lockStepReadToPromote(&d->stepLock(), d_id, __PRETTY_FUNCTION__, __LINE__);
        const bool found = hard.compute_top_dog_start_time(d) != nullptr;
        unlockStep(&d->stepLock(), d_id, __PRETTY_FUNCTION__, __LINE__);
        retakeOwnLock();
        if (found) {
            dprintfx(kSearch, "BF PR: Future start time successfully recomputed for top-dog %s\n", d_id);
            ras(step, ">:Future start time successfully recomputed for top-dog %s", d_id);
        } else {
            dprintfx(D_ALWAYS, "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
                     d_id);
            ras(step, ">:After preempting top-dog %s, can't recompute its future start time", d_id);
        }
        d->rel_ref(__PRETTY_FUNCTION__);
    }
}

void PreemptionSearch::addToFloatingPreemptors() {
    if (!step->check_step_has_FR()) return;
    const char* fn = "bool Hard::schedule_step_using_preemption(cmStep*)";
    LOCK_TRACE(lockNamedWrite, &hard.preemptor_step_FR_list_lock, "preemptor_step_FR_list");
    dprintfx(kFloating, "%s: Current number of preemptor_step_FR_list (%i) \n", fn, hard.preemptor_step_FR_list.size());
    // The list holds no reference: its removers take none back.
    hard.preemptor_step_FR_list.insert_last(step);
    dprintfx(kFloating, "%s: Step %s added to preemptor_step_FR_list \n", fn, id);
    LOCK_TRACE(unlockNamed, &hard.preemptor_step_FR_list_lock, "preemptor_step_FR_list");
}

bool PreemptionSearch::run() {
    dprintfx(kSearch, "BF PR: schedule_step_using_preemption(%s)\n", id);
    coscheduled = step->stepVars().coschedule();
    if (refused()) return false;

    VirtualSpaces& vs = virtual_spaces();
    now = vs.getTimeAtVirtualSpace(0);
    current_schedule_phase().store(vs.getCurrentVirtualSpace() != 0 ? DYNAMIC_PREEMPT_TOPDOG_PHASE
                                                                    : DYNAMIC_PREEMPT_PHASE);
    startResume();
    dprintfx(D_SCHED, "BF PR: PREEMPT. Will preemption help?\n");
    vs.setLastInterferingVirtualSpace(hard.computeLastInterferingVirtualSpace(step));

    ClusterAvailabilityPreemptSpace cas(step, &hard);
    space = &cas;
    cas.initialize();
    const int total = cas.getTotalResourceContainers();
    if (total == 0) {
        ras(step, ">:Failure:There is nothing to be preempted.");
        dprintfx(D_SCHED, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        undoResume();
        return false;
    }
    JobSortHeuristic heuristic(step, cas.getResourceUpdatingContainers());
    if (!*Iter(total - 1, &cas)) {
        ras(step, "Given everything preempted, still no solution");
        dprintfx(D_SCHED, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        cas.reset();
        undoResume();
        return false;
    }
    dprintfx(D_SCHED, "BF PR: PREEMPT. Preemption helps!!!!\n");
    // Reordered with every candidate applied: the all-preempted placement
    // stays the best one found.
    heuristic.sort();
    cas.printRASMsg();

    const int k = lowestFittingIndex(total);
    if (!cas.getBestSolutionAccumulator() || k == total) {
        dprintfx(D_ALWAYS, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n", id);
        ras(step, "Failure:Computational inconsistency at schedule_step_using_preemption");
        cas.reset();
        undoResume();
        return false;
    }
    placeAt(k);
    for (int i = k + 1; i < total; ++i) cas.getResourceUpdatingContainer(i)->turnOffResourceUpdating();
    ras(step, ">:find minimal set from %d to %d", 0, k);

    const int n = k + 1;
    remaining = n;
    decide(k);
    // The running candidates to preempt are booked again: from here on the
    // collection accounts for the start and what it waits for.
    for (int i = 0; i <= k; ++i) {
        ResourceUpdatingContainer* c = cas.getResourceUpdatingContainer(i);
        if ((c->type() == CM_STEP || c->type() == LIST) && c->isResourceUpdatingOn()) {
            c->decreaseVirtualResources();
            c->turnOffResourceUpdating();
        }
    }
    if (!handOver()) {
        giveBackFailedHandOver();
        if (coscheduled) step->turnOffTryPreemptionOnCoscheduleStep();
        else step->try_preemption = false;
        return false;
    }
    for (auto& [i, c] : to_withdraw) {
        if (c->type() == STARTING_CM_STEP)
            withdrawStart(i, static_cast<ResourceUpdatingStartingCMStepContainer*>(c));
        else
            withdrawTopDog(i, static_cast<ResourceUpdatingTopDogContainer*>(c));
    }
    dprintfx(kSearch, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", total,
             preempted, n, kept, total - preempted);

    recordDirectPreemptions();
    rescheduleTopDogs();
    if (coscheduled)
        step->turnOffTryPreemptionOnCoscheduleStep();
    else if (resuming)
        step->try_preemption = false;
    addToFloatingPreemptors();
    return true;
}

}  // namespace

bool Hard::schedule_step_using_preemption(cmStep* cm_step) {
    PreemptionSearch search(*this, cm_step);
    return search.run();
}
