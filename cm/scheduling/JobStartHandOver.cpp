// The hand-over of a placed step to the job-start collection: its start or
// resume goes out at once when nothing holds it; otherwise it waits as a
// starting entry that orders the preemptions it needs and books on the
// time line only what it needs beyond what the steps it preempts give back.
#include <vector>

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "base/NotYetBuilt.h"
#include "booking/PreemptResourcesTracker.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

constexpr uint64_t kEntry = 0x40000000000ULL;
constexpr uint64_t kSched = D_SCHED;

NotYetBuilt quazel_block_hand_over{"Quazel block readiness at the hand-over"};

bool has_quazel_block(cmStep* step) { return step->mode() == Step::QUAZEL && step->stepVars().qzBlock().length() > 0; }

// The preempted steps whose windows the placement adjusts, each for write
// in list order, and their release (with the query copies refreshed when
// the cluster keeps them).
void lock_resume_steps(std::vector<cmStep*>& resume, const char* fn) {
    for (cmStep* s : resume) {
        if (!s) {
            dprintfx(D_ALWAYS, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
            continue;
        }
        lockStepWrite(&s->stepLock(), s->id().data(), fn, __LINE__);
    }
}

void unlock_resume_steps(std::vector<cmStep*>& resume, const char* fn) {
    CvCluster* cluster = CvConfig::this_cluster;
    const bool query_copies = cluster && cluster->get_copy_step_for_query();
    for (cmStep* s : resume) {
        if (!s) {
            dprintfx(D_ALWAYS, "%s: Attempt to release lock on null Step at line %d\n", fn, __LINE__);
            continue;
        }
        unlockStep(&s->stepLock(), s->id().data(), fn, __LINE__);
        if (query_copies) s->copyStepForQuery(0);
    }
}

// Whose adapter windows a fresh start or a resume takes over from the steps
// it preempts (AdapterWindowTransfers.cpp); `entry`: the step has its
// starting entry.
void record_windows(JobStartPreemptCollection& collection, cmStep* step, std::vector<cmStep*>& resume, bool entry) {
    const Step::state_code state = step->state();
    if (state == Step::STATE_IDLE)
        collection.recordPreemptionWindowInfo(step, resume, entry);
    else if (state == Step::STATE_PREEMPTED)
        collection.recordPreemptedResumeByPreemption(step, resume, entry);
}

}  // namespace

int JobStartPreemptCollection::addStartingCMStep(cmStep* cm_step) {
    std::vector<cmStep*> none_direct, none_indirect, none_resume;
    return addStartingCMStep(cm_step, none_direct, none_indirect, none_resume);
}

int JobStartPreemptCollection::addStartingCMStep(cmStep* cm_step, std::vector<cmStep*>& direct,
                                                 std::vector<cmStep*>& indirect, std::vector<cmStep*>& resume) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(kEntry, "addStartingCMStep: Entered\n");
    dprintfx(kSched, "BF PR: addStartingCMStep(%s)\n", cm_step->id().data());
    cm_step->_persistent_top_dog_fudge = 0;

    // A Quazel block's readiness is known only with the Quazel machine: a
    // step bound to one waits, as its independence says.
    const bool block_not_ready = has_quazel_block(cm_step);
    if (block_not_ready) note_not_yet_built(quazel_block_hand_over);
    const bool held = cm_step->might_be_preempted || !direct.empty() || !indirect.empty() || block_not_ready;
    if (!held) {
        if (!resume.empty()) {
            lock_resume_steps(resume, fn);
            record_windows(*this, cm_step, resume, false);
            unlock_resume_steps(resume, fn);
        }
        const int orders = dispatchStartCMStepTransaction(cm_step);
        dprintfx(kEntry, "addStartingCMStep: Exiting(%d)\n", __LINE__);
        return orders;
    }

    changing("addStartingCMStep");
    cm_step->_waitingOnIdleQueue = true;
    auto* s_step_c = new StartingCMStepContainer(cm_step);
    starting_list_iterator s_step_li = insertStartingCMStepContainer(s_step_c);
    for (cmStep* p_step : direct) {
        preempt_pending_set_iterator p = getPreemptPendingCMStepContainer(p_step);
        s_step_c->addDirectPreemptDependence(p);
        (*p)->setDirectPreemptDependence(s_step_li);
        int rule = 0;
        int method = 0;
        // Without a preempt-class rule the entry keeps the method it had.
        if (cm_step->getPreemptRuleForStep(p_step, rule, method)) (*p)->preempt_method = method;
        (*p)->preempt(nullptr);
    }
    holdPreemptedInAvailabilitySpace(s_step_c);
    for (cmStep* i_step : indirect) {
        preempt_pending_set_iterator p = getPreemptPendingCMStepContainer(i_step);
        s_step_c->addIndirectPreemptDependence(p);
        (*p)->addIndirectPreemptDependence(s_step_li);
    }
    s_step_c->lock_p_steps(cm_step);
    lock_resume_steps(resume, fn);

    VirtualSpaces& vs = virtual_spaces();
    const int saved_current = vs.getCurrentVirtualSpace();
    const int saved_last = vs.getLastInterferingVirtualSpace();
    vs.setCurrentVirtualSpace(0);
    if (hard) vs.setLastInterferingVirtualSpace(hard->computeLastInterferingVirtualSpace(cm_step));
    Tracker::lockMachinesOf(cm_step, nullptr, false);
    Tracker::decreaseVirtualResourcesByExtra(s_step_c);
    Tracker::unlockMachinesOf(cm_step);
    // With no machine held: the windows are handed over one machine at a
    // time, and the steps found by id are locked (docs/locks.md).
    if (!direct.empty() || !resume.empty()) record_windows(*this, cm_step, resume, true);
    unlock_resume_steps(resume, fn);
    s_step_c->unlock_p_steps(cm_step);
    vs.setCurrentVirtualSpace(saved_current);
    vs.setLastInterferingVirtualSpace(saved_last);

    cm_step->_waiting_on_steps_uptodate = false;
    dprintfx(kEntry, "addStartingCMStep: Exiting(%d)\n", __LINE__);
    return 0;
}
