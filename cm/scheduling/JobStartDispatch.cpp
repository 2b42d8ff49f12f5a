// The job-start collection's dispatch: a start that needs nothing more
// becomes its order. A step that has not run gets its start order, a
// preempted one its resume order, after a last look at its machines, the
// completion of its kept placement and its real booking; a coscheduled set
// goes one step at a time; the sweep starts every held start that became
// independent.
#include <vector>

#include "ClusterAvailabilityVSpace.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "ResourceUpdatingContainer.h"
#include "SchedulingServices.h"
#include "base/NotYetBuilt.h"
#include "base/OrderSender.h"
#include "booking/PreemptResourcesTracker.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "steps/JobControlServices.h"
#include "steps/StepRas.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

constexpr uint64_t kDispatch = 0x20000;
constexpr uint64_t kSweep = D_SCHED;

NotYetBuilt quazel_block_checks{"Quazel block checks at dispatch"};

bool has_quazel_block(cmStep* step) { return step->mode() == Step::QUAZEL && step->stepVars().qzBlock().length() > 0; }

bool query_copies() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_copy_step_for_query();
}

bool scale_across_main() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->isScaleAcrossMain();
}

// The process-wide current and last interfering spaces of the caller,
// given back on every way out of the dispatch.
class SpacesOfTheCaller {
public:
    SpacesOfTheCaller()
        : current_(virtual_spaces().getCurrentVirtualSpace()), last_(virtual_spaces().getLastInterferingVirtualSpace()) {}
    ~SpacesOfTheCaller() {
        virtual_spaces().setCurrentVirtualSpace(current_);
        virtual_spaces().setLastInterferingVirtualSpace(last_);
    }
    SpacesOfTheCaller(const SpacesOfTheCaller&) = delete;
    SpacesOfTheCaller& operator=(const SpacesOfTheCaller&) = delete;

private:
    int current_;
    int last_;
};

// A change of the step under its promoted hold, demoted at once.
template <class Change>
void promoted(cmStep* step, const char* fn, Change change) {
    lockStepPromote(&step->stepLock(), step->id().data(), fn, __LINE__);
    change();
    lockStepDemote(&step->stepLock(), step->id().data(), fn, __LINE__);
}

void send_resume_ras(cmStep* step) {
    if (!job_life_ras_wanted(step)) return;
    const char* driver =
        step->preemptingStepId() == string("user-initiated-unpreempted") ? "user command" : "system event";
    send_step_state_ras(step, driver, Step::STATE_RESUME_PENDING,
                        std::vector<string>{string(">:The job manager is resuming the step.")});
}

}  // namespace

int JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* cm_step) {
    const char* fn = __PRETTY_FUNCTION__;
    const char* id = cm_step->id().data();
    SchedulingServices* services = SchedulingServices::current();
    if (!hard || !services) {
        dprintfx(D_ALWAYS, "BF PR: %s - no backfill scheduler to dispatch step %s\n", fn, id);
        return 0;
    }
    cm_step->_waitingOnIdleQueue = false;
    cm_step->clearWaitingOnSteps();
    cm_step->_waiting_on_steps_uptodate = true;
    const bool resume = cm_step->state() == Step::STATE_PREEMPTED;
    const Tracker::JobPreemptMethod_t method = resume ? Tracker::ASSIGN_SUSPENDED_STEP : Tracker::ASSIGN_STEP;
    const bool not_shared = cm_step->isNotShared();
    dprintfx(kDispatch, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", id);

    if (!hard->verify_assigned_resources(cm_step)) {
        dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n", fn, id);
        // A resume gives the windows it was to take back to the free
        // preempted count; a start gives up the preempted windows it was to
        // use, and its placement.
        if (resume) {
            cm_step->emptyPreemptedStep();
        } else {
            promoted(cm_step, fn, [&] {
                cm_step->removeStartingPreemptingStep(nullptr);
                hard->virtual_unassign_single_step(cm_step);
            });
        }
        return 0;
    }

    // A resuming step holds its machines from its resume order on: what its
    // suspension gave back is booked again now, as its resumed report would
    // (one machine lock at a time, in the caller's spaces), or a start
    // later in the cycle would take the same machines.
    if (resume && cm_step->holds_preempted_booking())
        promoted(cm_step, fn, [&] { cm_step->resume_used_resources(); });

    SpacesOfTheCaller spaces;
    virtual_spaces().setCurrentVirtualSpace(0);
    virtual_spaces().setLastInterferingVirtualSpace(hard->computeLastInterferingVirtualSpace(cm_step));

    if (has_quazel_block(cm_step)) note_not_yet_built(quazel_block_checks);

    if (!resume && cm_step->accForJobStart()) {
        Accumulator* acc = cm_step->accForJobStart();
        dprintfx(kDispatch, "BF PR: adjust usage info for step %s, unassign partial virtual resources....\n", id);
        promoted(cm_step, fn, [&] { hard->virtual_unassign_single_step(cm_step); });
        if (!not_shared) {
            dprintfx(kDispatch, "BF PR: adjust usage info for step %s, re-calculate usage data....\n", id);
            const int rc = hard->completeUsageDataForJobStart(cm_step);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available, rc = %d.\n",
                         fn, id, rc);
                promoted(cm_step, fn, [&] {
                    hard->virtual_unassign_single_step(cm_step);
                    Hard::keepPlacementForStart(cm_step, nullptr);
                });
                return 0;
            }
        } else {
            services->queueCpuAssignment(cm_step, fn);
        }
        dprintfx(kDispatch, "BF PR: adjust usage info for step %s, assign full virtual resources....\n", id);
        hard->virtual_assign_single_step(cm_step, acc);
        promoted(cm_step, fn, [&] { Hard::keepPlacementForStart(cm_step, nullptr); });
    } else if (resume && not_shared) {
        services->queueCpuAssignment(cm_step, fn);
    }

    // The booking changes the step's booked record: the step is promoted
    // before its machines are taken, never under them.
    promoted(cm_step, fn, [&] {
        Tracker::lockMachinesOf(cm_step, nullptr, false);
        Tracker::decreaseRealResourcesBy(cm_step, method, false);
        Tracker::unlockMachinesOf(cm_step);
        cm_step->mplID(0);
    });

    // The rest of the cycle's search sees the step as running until its
    // expected end; the space owns the container.
    if (ClusterAvailabilityVSpace* cas = hard->availabilitySpace()) {
        const time_t now = virtual_spaces().getTimeAtVirtualSpace(0);
        const time_t end = cm_step->expectedEndTime(static_cast<long>(now));
        cas->addResourceContainer(new ResourceUpdatingCMStepContainer(cm_step, end, now, PreemptResourcesTracker::TERMINATE));
    }

    if (resume) {
        send_resume_ras(cm_step);
        // The state and queues change under the promoted hold: a reader of
        // the step never sees it between two queues.
        JobControlServices* queues = JobControlServices::current();
        promoted(cm_step, fn, [&] {
            queues->leaveStateQueues(cm_step);
            cm_step->preemptingStepId(string(""));
            cm_step->state(Step::STATE_RESUME_PENDING);
            queues->enterStateQueues(cm_step);
        });
        base::orders()->sendResume(cm_step);
        return 1;
    }
    promoted(cm_step, fn, [&] { services->startStep(cm_step); });
    // The main cluster of a scale-across setup loads no machine of its own.
    if (!scale_across_main()) services->raiseLoadEstimatesOf(cm_step);
    return 1;
}

int JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* cm_step) {
    if (!cm_step->stepVars().coschedule() || !cm_step->cm_job) return dispatchStartSingleCMStepTransaction(cm_step);
    const char* fn = __PRETTY_FUNCTION__;
    const bool refresh = query_copies();
    int orders = 0;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = cm_step->cm_job->getFirstCoscheduleStep(link); s; s = cm_step->cm_job->getNextCoscheduleStep(link)) {
        if (s == cm_step) {
            orders += dispatchStartSingleCMStepTransaction(s);
        } else {
            lockStepReadToPromote(&s->stepLock(), s->id().data(), fn, __LINE__);
            orders += dispatchStartSingleCMStepTransaction(s);
            unlockStep(&s->stepLock(), s->id().data(), fn, __LINE__);
        }
        if (refresh) s->copyStepForQuery(0);
    }
    return orders;
}

int JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* cm_step) {
    const char* fn = __PRETTY_FUNCTION__;
    if (!cm_step) {
        dprintfx(D_ALWAYS, "%s: Attempt to lock null Step shared at line %d\n", fn, __LINE__);
        return 0;
    }
    lockStepReadToPromote(&cm_step->stepLock(), cm_step->id().data(), fn, __LINE__);
    const int orders = dispatchStartCMStepTransaction(cm_step);
    unlockStep(&cm_step->stepLock(), cm_step->id().data(), fn, __LINE__);
    return orders;
}

int JobStartPreemptCollection::dispatchStartableCMStep(starting_list_iterator s_step_li) {
    StartingCMStepContainer* s_step_c = *s_step_li;
    const int orders = dispatchStartCMStepTransactionWithLocking(s_step_c->cm_step);
    // Detached from every dependency before it goes: a preempt-pending
    // entry that still named it would later follow an erased position.
    removeStartingCMStep(s_step_c, s_step_li);
    return orders;
}

int JobStartPreemptCollection::startStartableCMStep(starting_list_iterator s_step_li, cmStep* locked_step) {
    pullOutStartableCMStep(*s_step_li, locked_step);
    return dispatchStartableCMStep(s_step_li);
}

int JobStartPreemptCollection::startStartableCMSteps() {
    dprintfx(kSweep, "BF PR: startStartableCMSteps()\n");
    locksem();
    int orders = 0;
    for (auto it = startingCMStepContainerList.begin(); it != startingCMStepContainerList.end();) {
        auto next = std::next(it);
        cmStep* step = (*it)->cm_step;
        if ((*it)->isIndependent() && !step->isDstgDependent()) {
            dprintfx(kSweep, "BF PR:   starting startable step %s\n", step->id().data());
            orders += startStartableCMStep(it, nullptr);
        }
        it = next;
    }
    unlocksem();
    return orders;
}
