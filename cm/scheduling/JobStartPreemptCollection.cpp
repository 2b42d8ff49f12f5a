/*
 * Links starts that wait for resources to the steps being preempted for them, one entry kind for
 * each side. A link is stored on both sides as iterators into the collection's containers, so an
 * entry is unlinked before its node is erased and the entry deleted. Apart from scale-across
 * steps, a start becomes independent once its direct and indirect dependences count as preempted.
 * A preemption ordered while the step's own start or resume is under way is parked on the
 * to-be-preempted list. Waiting starts are also entered in the availability space, and changes to
 * the collection expect its lock held for write.
 */
#include "JobStartPreemptCollection.h"

#include <algorithm>
#include <map>

#include "ClusterAvailabilityVSpace.h"
#include "Hard.h"
#include "ResourceUpdatingContainer.h"
#include "base/NotYetBuilt.h"
#include "base/OrderSender.h"
#include "config/ClassRules.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "steps/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kErrors = D_ALWAYS;
constexpr uint64_t kTrace = D_CM;
constexpr uint64_t kSched = D_SCHED;
constexpr const char* kLockName = "JobStartPreemptCollection";
// The constructor's get_ref and the destructor's rel_ref must name the same label, so each entry
// kind has one constant for both.
constexpr const char* kStartingRef = "StartingCMStepContainer";
constexpr const char* kPendingRef = "PreemptPendingCMStepContainer";

NotYetBuilt quazel_block_independence{"Quazel block readiness of a starting step"};

bool has_quazel_block(cmStep* step) { return step->mode() == Step::QUAZEL && step->stepVars().qzBlock().length() > 0; }

// An empty list counts as preempted, so a start with no dependences of one kind is not held back
// by that kind.
bool all_preempted(const preempt_pending_list_type& list) {
    for (preempt_pending_set_iterator p : list)
        if (!(*p)->isPreempted()) return false;
    return true;
}

}  // namespace

// Entries are ordered by the address of their step alone. The set therefore holds at most one
// entry per step, and the two mixed overloads allow a lookup by step without building an entry.
// They must all keep the same order, or lookups would miss existing entries.
bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const {
    return std::less<const cmStep*>()(a->cm_step, b->cm_step);
}
bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a, const cmStep* b) const {
    return std::less<const cmStep*>()(a->cm_step, b);
}
bool lt_pp_container_p::operator()(const cmStep* a, const PreemptPendingCMStepContainer* b) const {
    return std::less<const cmStep*>()(a, b->cm_step);
}

// ---- starting entries ----

StartingCMStepContainer::StartingCMStepContainer(cmStep* step)
    : cm_step(step),
      preemptMethod(step->state() == Step::STATE_PREEMPTED ? PreemptResourcesTracker::SUSPEND
                                                           : PreemptResourcesTracker::TERMINATE),
      creationTime(static_cast<time_t>(Clock::current()->now().tv_sec)) {
    // The entry holds a reference on its step for its whole life; the destructor gives it back, so
    // the step should not be touched through the entry after the delete.
    cm_step->get_ref(kStartingRef);
}

// The container covers the time from `start` to the end the step expects for that start. It is
// marked TERMINATE even when the entry's own method is SUSPEND, as it is for a step that was
// PREEMPTED when the entry was made.
ResourceUpdatingStartingCMStepContainer* StartingCMStepContainer::createResourceUpdatingContainer(time_t start) {
    auto* c = new ResourceUpdatingStartingCMStepContainer(this, start, cm_step->expectedEndTime(static_cast<long>(start)));
    c->setPreemptMethod(PreemptResourcesTracker::TERMINATE);
    return c;
}

StartingCMStepContainer::~StartingCMStepContainer() {
    directPreemptDependenceStepList.clear();
    indirectPreemptDependenceStepList.clear();
    cm_step->rel_ref(kStartingRef);
}

// Only an IDLE step (fresh start) or a PREEMPTED one (resume) can be independent; in other states
// the order has gone out or the step is ending. For a scale-across step the ready flag, read under
// its own lock, decides alone and the dependence lists are not looked at.
int StartingCMStepContainer::isIndependent() {
    const Step::state_code state = cm_step->state();
    if (state != Step::STATE_IDLE && state != Step::STATE_PREEMPTED) return 0;
    if (cm_step->scaleAcross()) {
        lockNamedWrite(&cm_step->scaleAcrossLock(), "_scale_across_lock", __PRETTY_FUNCTION__, __LINE__);
        const bool ready = cm_step->running().scale_across_ready_for_start;
        unlockNamed(&cm_step->scaleAcrossLock(), "_scale_across_lock", __PRETTY_FUNCTION__, __LINE__);
        dprintfx(kSched, "SA: step %s is %sindependent.\n", cm_step->id().data(), ready ? "" : "not ");
        return ready ? 1 : 0;
    }
    return isIndependentDirectly() && isIndependentIndirectly() ? 1 : 0;
}

int StartingCMStepContainer::isIndependentDirectly() {
    // Tested first, so the block note below is made only once the direct preemptions are through.
    if (!all_preempted(directPreemptDependenceStepList)) return 0;
    // The block checks come with the Quazel stage: until then a step bound
    // to a block is never started from here.
    if (has_quazel_block(cm_step)) {
        note_not_yet_built(quazel_block_independence);
        return 0;
    }
    return 1;
}

int StartingCMStepContainer::isIndependentIndirectly() { return all_preempted(indirectPreemptDependenceStepList) ? 1 : 0; }

// Drops only this start's side of the link; the caller deals with the pending entry's side. `p`
// must still point to a live entry, since both log lines read it.
void StartingCMStepContainer::removeIndirectDependency(preempt_pending_set_iterator p) {
    auto found = std::find(indirectPreemptDependenceStepList.begin(), indirectPreemptDependenceStepList.end(), p);
    if (found == indirectPreemptDependenceStepList.end()) {
        dprintfx(kErrors, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n", cm_step->id().data(),
                 (*p)->cm_step->id().data());
        return;
    }
    dprintfx(kErrors, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n", cm_step->id().data(),
             (*p)->cm_step->id().data());
    indirectPreemptDependenceStepList.erase(found);
}

// A direct dependence that has been met has no further use, so its pending entry is destroyed
// here. With direct steps A (PREEMPTED) and B (RUNNING), A's entry is deleted and B's stays
// listed.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    for (auto it = directPreemptDependenceStepList.begin(); it != directPreemptDependenceStepList.end();) {
        preempt_pending_set_iterator p = *it;
        if (!(*p)->isPreempted()) {
            ++it;
            continue;
        }
        dprintfx(kSched, "BF PR:   removing direct preempt dependency %s\n", (*p)->cm_step->id().data());
        // The link leaves this list before the entry is destroyed, since `p` is invalid
        // afterwards. Destroying the entry does not clean the direct preemptor's list itself.
        it = directPreemptDependenceStepList.erase(it);
        (*p)->removeDirectDependency();
        collection->destroyPreemptPendingStep(p);
    }
}

// Unlinks the start from both sides before its node is erased. `self` must be its valid position
// in the starting list, because the pending entries find their back link by comparing with it.
void StartingCMStepContainer::removeAllDependencies(starting_list_iterator self) {
    // Runs first because destroying a pending entry can also take entries out of indirect lists,
    // this start's included; the loops below then walk lists that no longer change. Entries not
    // yet preempted survive in the set without this preemptor, and a preemption already ordered is
    // not called back.
    removePreemptSuccessDirectDependencies();
    for (preempt_pending_set_iterator p : directPreemptDependenceStepList) (*p)->removeDirectDependency();
    for (preempt_pending_set_iterator p : indirectPreemptDependenceStepList) (*p)->removeIndirectDependency(self);
    directPreemptDependenceStepList.clear();
    indirectPreemptDependenceStepList.clear();
}

// Write-locks the directly preempted steps in list order. `locked_step` is the one the caller
// already holds and is skipped, so that it is not locked twice. The same argument and an unchanged
// list are needed at unlock_p_steps, which walks the list again to decide what to release.
void StartingCMStepContainer::lock_p_steps(cmStep* locked_step) {
    for (preempt_pending_set_iterator p : directPreemptDependenceStepList) {
        cmStep* s = (*p)->cm_step;
        if (s == locked_step) continue;
        lockStepWrite(&s->stepLock(), s->id().data(), __PRETTY_FUNCTION__, __LINE__);
    }
}

void StartingCMStepContainer::unlock_p_steps(cmStep* locked_step) {
    CvCluster* cluster = CvConfig::this_cluster;
    const bool query_copies = cluster && cluster->get_copy_step_for_query();
    for (preempt_pending_set_iterator p : directPreemptDependenceStepList) {
        cmStep* s = (*p)->cm_step;
        if (s == locked_step) continue;
        // The copy is made before the release, while the step cannot change under it.
        if (query_copies) s->copyStepForQuery(0);
        unlockStep(&s->stepLock(), s->id().data(), __PRETTY_FUNCTION__, __LINE__);
    }
}

void StartingCMStepContainer::lock_step() {
    lockStepWrite(&cm_step->stepLock(), cm_step->id().data(), __PRETTY_FUNCTION__, __LINE__);
}

void StartingCMStepContainer::unlock_step() {
    unlockStep(&cm_step->stepLock(), cm_step->id().data(), __PRETTY_FUNCTION__, __LINE__);
}

// ---- preempt-pending entries ----

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* step)
    : cm_step(step), preempt_method(CV_PREEMPT_SUSPEND) {
    cm_step->get_ref(kPendingRef);
    // Sets the "no direct preemptor" value; until then the iterator refers to nothing usable.
    removeDirectDependency();
}

PreemptPendingCMStepContainer::~PreemptPendingCMStepContainer() {
    indirectPreemptorStepList.clear();
    cm_step->rel_ref(kPendingRef);
}

// The tracker knows only two outcomes here: suspend stays SUSPEND, while vacate, remove and both
// holds become TERMINATE.
PreemptResourcesTracker::JobPreemptMethod_t PreemptPendingCMStepContainer::getPreemptMethod() const {
    return preempt_method == CV_PREEMPT_SUSPEND ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
}

// The dependence is met once the step no longer runs, however that came about: a step that
// completes by itself before the order reaches it counts just like a suspended one. The mark
// overrides the state, for a step whose state does not show it yet.
bool PreemptPendingCMStepContainer::isPreempted() const {
    if (marked_preempted) return true;
    switch (cm_step->state()) {
        case Step::STATE_PREEMPTED:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_CANCELED:
        case Step::STATE_VACATED:
        case Step::STATE_TERMINATED: return true;
        default: return false;
    }
}

bool PreemptPendingCMStepContainer::isPreemptable() const {
    return cm_step->state() == Step::STATE_RUNNING || cm_step->state() == Step::STATE_PENDING;
}

// The end of the starting list stands for "no direct preemptor", so the iterator may be
// dereferenced only after this returns true.
bool PreemptPendingCMStepContainer::directPreemptorStepExists() const {
    return directPreemptorStep != JobStartPreemptCollection::theInstance()->startingStepsEnd();
}

void PreemptPendingCMStepContainer::removeDirectDependency() {
    directPreemptorStep = JobStartPreemptCollection::theInstance()->startingStepsEnd();
}

// Finds the back link by position, not by step, since one step may have several starting entries.
// A missing link is logged and otherwise ignored.
void PreemptPendingCMStepContainer::removeIndirectDependency(starting_list_iterator s) {
    auto found = std::find(indirectPreemptorStepList.begin(), indirectPreemptorStepList.end(), s);
    if (found == indirectPreemptorStepList.end()) {
        dprintfx(kErrors, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", cm_step->id().data(),
                 (*s)->cm_step->id().data());
        return;
    }
    removeIndirectDependency(found);
}

void PreemptPendingCMStepContainer::removeIndirectDependency(preemptor_list_iterator s) {
    dprintfx(kErrors, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", cm_step->id().data(),
             (**s)->cm_step->id().data());
    indirectPreemptorStepList.erase(s);
}

// Called when this entry is about to go: each indirect preemptor forgets it, then the own list is
// cleared. The call on the start changes only the start's list, so the loop here is not disturbed.
void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(preempt_pending_set_iterator self) {
    for (starting_list_iterator s : indirectPreemptorStepList) (*s)->removeIndirectDependency(self);
    indirectPreemptorStepList.clear();
}

void PreemptPendingCMStepContainer::lock_step() {
    lockStepWrite(&cm_step->stepLock(), cm_step->id().data(), __PRETTY_FUNCTION__, __LINE__);
}

void PreemptPendingCMStepContainer::unlock_step() {
    unlockStep(&cm_step->stepLock(), cm_step->id().data(), __PRETTY_FUNCTION__, __LINE__);
}

namespace {

constexpr uint64_t kPreempt = 0x100000;
constexpr const char* kSystemRequester = "Corvane";

bool suspended_in_place_pending(Step::state_code s) {
    return s == Step::STATE_STARTING || s == Step::STATE_RESUME_PENDING;
}

bool query_copies_kept() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_copy_step_for_query();
}

}  // namespace

// Takes the step's write lock itself, so it is called without it: addStartingCMStep orders its
// preemptions before lock_p_steps. With a null `preemptor` the id comes from the direct preemptor,
// which must be linked beforehand; with neither, the recorded id is empty.
void PreemptPendingCMStepContainer::preempt(const char* preemptor) {
    lock_step();
    string preempting_id;
    if (preemptor)
        preempting_id = preemptor;
    else if (directPreemptorStepExists())
        preempting_id = (*directPreemptorStep)->cm_step->id();
    // Has to come before the isPreemptable test, which accepts only RUNNING and PENDING and would
    // drop the request for a step in STARTING or RESUME_PENDING.
    if (suspended_in_place_pending(cm_step->state())) {
        // Its start or resume is still on its way: preempted once it is
        // reported.
        if (!on_to_be_preempted_vector) JobStartPreemptCollection::theInstance()->addToBePreemptedStep(this);
        cm_step->preemptingStepId(preempting_id);
        unlock_step();
        return;
    }
    // The state may have moved on since the caller chose the step. If it has already ended, say
    // COMPLETED, no order is needed, as isPreempted then holds for the entry.
    if (!isPreemptable()) {
        dprintfx(kPreempt, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", cm_step->id().data(),
                 Step::stateName(cm_step->state()));
        unlock_step();
        return;
    }
    cm_step->preemptingStepId(preempting_id);
    const string system(kSystemRequester);
    switch (preempt_method) {
        case CV_PREEMPT_SUSPEND: {
            CvCluster* cluster = CvConfig::this_cluster;
            // Where the cluster supports preemption without adapters, the step is marked before
            // the suspend goes out, so the mark is in place when preempt_nohold runs.
            if (cluster && cluster->get_preemption_support_type() == PMPT_SUP_NO_ADAPTER)
                cm_step->isAdapterPreemptable(false);
            cm_step->preempt_nohold();
            break;
        }
        // These methods end the step's run instead of suspending it; they differ only in the
        // reason passed to terminate.
        case CV_PREEMPT_VACATE: cm_step->terminate(system, TERMINATE_BY_VACATE); break;
        case CV_PREEMPT_REMOVE: cm_step->terminate(system, TERMINATE_BY_REMOVE); break;
        case CV_PREEMPT_SYS_HOLD: cm_step->terminate(system, TERMINATE_BY_SYSTEM_HOLD); break;
        case CV_PREEMPT_USER_HOLD: cm_step->terminate(system, TERMINATE_BY_USER_HOLD); break;
        default: break;
    }
    dprintfx(kPreempt, "BF PR: step preempted %s with state = %s\n", cm_step->id().data(),
             Step::stateName(cm_step->state()));
    // Refreshed while the step is still held: the copy is made under the
    // step's lock.
    if (query_copies_kept()) cm_step->copyStepForQuery(0);
    unlock_step();
}

// ---- the collection ----

JobStartPreemptCollection* JobStartPreemptCollection::theInstance() {
    // Created at the first call and never deleted, so the entries' destructors and sentinel tests
    // can rely on it at any time.
    static JobStartPreemptCollection* instance = new JobStartPreemptCollection;
    return instance;
}

void JobStartPreemptCollection::locksem() { lockNamedWrite(&lock, kLockName, __PRETTY_FUNCTION__, __LINE__); }
void JobStartPreemptCollection::locsemread() { lockNamedRead(&lock, kLockName, __PRETTY_FUNCTION__, __LINE__); }
void JobStartPreemptCollection::unlocksem() { unlockNamed(&lock, kLockName, __PRETTY_FUNCTION__, __LINE__); }

// A check that only reports: the lock counts as held for write when both its value and its reader
// count are 0. In other cases the message is logged and the change goes ahead all the same.
void JobStartPreemptCollection::changing(const char* operation) {
    if (lock.value() == 0 && lock.readerCount() == 0) return;
    dprintfx(kErrors, "JobStartPreemptCollection: %s changes the collection without its lock held for write.\n",
             operation);
}

// A step may have more than one starting entry; this returns the one inserted first, or the list's
// end when there is none.
starting_list_iterator JobStartPreemptCollection::findStartingStep(cmStep* step) {
    auto found = starting_by_step.find(step);
    if (found == starting_by_step.end() || found->second.empty()) return startingCMStepContainerList.end();
    return found->second.front();
}

// Looks up by step, so the result may be another entry of the same step. Where the exact entry
// matters, as at its removal, its position has to be searched in the index.
starting_list_iterator JobStartPreemptCollection::findStartingStep(StartingCMStepContainer* s_step_c) {
    return findStartingStep(s_step_c->cm_step);
}

preempt_pending_set_iterator JobStartPreemptCollection::findPreemptPendingStep(cmStep* step) {
    return preemptPendingCMStepContainerSet.find(static_cast<const cmStep*>(step));
}

preempt_pending_set_iterator JobStartPreemptCollection::findPreemptPendingStep(PreemptPendingCMStepContainer* p_step_c) {
    return preemptPendingCMStepContainerSet.find(p_step_c);
}

to_be_preempted_iterator JobStartPreemptCollection::findToBePreemptedStep(cmStep* step) {
    return std::find_if(toBePreempted.begin(), toBePreempted.end(),
                        [step](const PreemptPendingCMStepContainer* p) { return p->cm_step == step; });
}

to_be_preempted_iterator JobStartPreemptCollection::findToBePreemptedStep(PreemptPendingCMStepContainer* p_step_c) {
    return findToBePreemptedStep(p_step_c->cm_step);
}

// Finds or creates. An existing entry keeps its method and links, so several starts can depend on
// one preempted step. A new one begins with the suspend method and no preemptor. The write lock is
// checked only when something is inserted.
preempt_pending_set_iterator JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* step) {
    preempt_pending_set_iterator found = findPreemptPendingStep(step);
    if (found != preemptPendingCMStepContainerSet.end()) return found;
    changing("getPreemptPendingCMStepContainer");
    return preemptPendingCMStepContainerSet.insert(new PreemptPendingCMStepContainer(step)).first;
}

starting_list_iterator JobStartPreemptCollection::insertStartingCMStepContainer(StartingCMStepContainer* s_step_c) {
    changing("insertStartingCMStepContainer");
    // The rest of the cycle's search sees the start from now until its
    // expected end; the space owns the container.
    ClusterAvailabilityVSpace* cas = hard ? hard->availabilitySpace() : nullptr;
    if (cas && s_step_c->cm_step->state() != Step::STATE_REMOVE_PENDING)
        cas->addResourceContainer(s_step_c->createResourceUpdatingContainer(virtual_spaces().getTimeAtVirtualSpace(0)));
    auto at = startingCMStepContainerList.insert(startingCMStepContainerList.end(), s_step_c);
    // The index keeps positions in insertion order, which lets findStartingStep work without
    // walking the whole list.
    starting_by_step[s_step_c->cm_step].push_back(at);
    return at;
}

// Must run while the list node still exists, because `at` is compared here and is invalid once
// erased. A step's key goes with its last position.
void JobStartPreemptCollection::unindex(StartingCMStepContainer* s_step_c, starting_list_iterator at) {
    auto found = starting_by_step.find(s_step_c->cm_step);
    if (found == starting_by_step.end()) return;
    found->second.remove(at);
    if (found->second.empty()) starting_by_step.erase(found);
}

// The start's container goes with it: the space must not keep a container
// whose entry is destroyed.
void JobStartPreemptCollection::leaveAvailabilitySpace(cmStep* step) {
    ClusterAvailabilityVSpace* cas = hard ? hard->availabilitySpace() : nullptr;
    if (!cas) return;
    const int at = cas->findStartingCMStepContainer(step);
    // Not finding the step is logged only; the caller carries on and removes the entry.
    if (at < 0) {
        dprintfx(kErrors, "ERROR: removeStartingCMStep() did not find %s in CAS\n", step->id().data());
        return;
    }
    cas->removeResourceContainer(at);
    dprintfx(kTrace, "BF PR: %s (s) removed from CAS\n", step->id().data());
}

// A start books only what the steps it preempts directly do not give it:
// in the space those steps hold their resources, now the start's, until the
// start's own end, or the space would free them at their own ends while the
// start still runs on them.
void JobStartPreemptCollection::holdPreemptedInAvailabilitySpace(StartingCMStepContainer* s_step_c) {
    ClusterAvailabilityVSpace* cas = hard ? hard->availabilitySpace() : nullptr;
    if (!cas) return;
    const int at = cas->findStartingCMStepContainer(s_step_c->cm_step);
    if (at < 0) return;
    // The start's own end is the least time its preempted steps must be shown as holding
    // resources. If the start ends at 500, a preempted step ending at 300 is extended to 500,
    // while one ending at 600 is left alone.
    const time_t until = cas->getResourceUpdatingContainer(at)->getExpectedEndTime();
    for (preempt_pending_set_iterator p : s_step_c->directPreemptDependenceStepList) {
        cmStep* preempted = (*p)->cm_step;
        // Looked up afresh for each step, since the removal and insertion below can shift the
        // positions in the space.
        const int i = cas->findCMStepContainer(preempted);
        if (i < 0) continue;
        auto* c = static_cast<ResourceUpdatingCMStepContainer*>(cas->getResourceUpdatingContainer(i));
        if (c->getExpectedEndTime() >= until) continue;
        // Start and method are read before the removal: the space owns the container, so `c` must
        // not be used after it. The replacement differs only in its end time.
        const time_t start = c->getStartTime();
        const PreemptResourcesTracker::JobPreemptMethod_t method = c->getPreemptMethod();
        cas->removeResourceContainer(i);
        cas->addResourceContainer(new ResourceUpdatingCMStepContainer(preempted, until, start, method));
        dprintfx(kTrace, "BF PR: %s holds its resources for the start that preempts it until %d\n",
                 preempted->id().data(), static_cast<int>(until));
    }
}

// Takes the entry out for good and deletes it. `s_step_li` must be the entry's own position or the
// list's end; with the end, nothing is unlinked or erased and only the flags, the space and the
// entry itself are dealt with.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* s_step_c,
                                                     starting_list_iterator s_step_li) {
    changing("removeStartingCMStep");
    cmStep* step = s_step_c->cm_step;
    step->_waitingOnIdleQueue = false;
    step->clearWaitingOnSteps();
    step->_waiting_on_steps_uptodate = true;
    leaveAvailabilitySpace(step);
    if (s_step_li != startingCMStepContainerList.end()) {
        // The order matters: pending entries and the index hold this position, so both must let go
        // of it before the node is erased, and the entry is deleted last.
        s_step_c->removeAllDependencies(s_step_li);
        unindex(s_step_c, s_step_li);
        startingCMStepContainerList.erase(s_step_li);
    }
    delete s_step_c;
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* s_step_c) {
    // The entry's own position: the step's first entry may be another one,
    // whose node would be erased while this entry's stayed behind.
    starting_list_iterator at = startingCMStepContainerList.end();
    // Compares the entry pointers, not the steps. If the entry is not indexed, `at` stays at the
    // list's end.
    auto indexed = starting_by_step.find(s_step_c->cm_step);
    if (indexed != starting_by_step.end())
        for (starting_list_iterator it : indexed->second)
            if (*it == s_step_c) at = it;
    removeStartingCMStep(s_step_c, at);
}

// The caller must already have taken the entry off its direct preemptor's list, as
// removePreemptSuccessDirectDependencies does; only the indirect links are undone here.
void JobStartPreemptCollection::destroyPreemptPendingStep(preempt_pending_set_iterator p) {
    changing("destroyPreemptPendingStep");
    PreemptPendingCMStepContainer* entry = *p;
    entry->removeIndirectPreemptorDependencies(p);
    // Without this the to-be-preempted list would keep a pointer to a deleted entry.
    if (entry->on_to_be_preempted_vector) removeToBePreemptedStep(entry);
    // `p` is invalid from here on, hence the copy in `entry`. The entry leaves the set before it
    // is deleted because the set's comparisons read its step.
    preemptPendingCMStepContainerSet.erase(p);
    delete entry;
}

// Counterpart of the decreaseVirtualResourcesByExtra call in addStartingCMStep. The resources are
// given back while the direct list is still whole, as the next call drops the preempted steps from
// it. The entry stays in the starting list; taking it out is left to removeStartingCMStep.
void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* s_step_c, cmStep* locked_step) {
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(s_step_c, locked_step);
    s_step_c->removePreemptSuccessDirectDependencies();
    s_step_c->cm_step->clearWaitingOnSteps();
    s_step_c->cm_step->_waiting_on_steps_uptodate = true;
}

// Withdraws a start that is itself to be preempted. What has to be ordered depends on whether the
// start already went out.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* s_step_c) {
    cmStep* step = s_step_c->cm_step;
    dprintfx(kPreempt, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", step->id().data());
    // State and window flag are read together under one lock, which is released before preempt()
    // takes the same lock for write. The state may change in between, so preempt() tests it again.
    lockStepRead(&step->stepLock(), step->id().data(), __PRETTY_FUNCTION__, __LINE__);
    const Step::state_code state = step->state();
    const bool uses_preempted_windows = step->using_preempted_window_resources;
    unlockStep(&step->stepLock(), step->id().data(), __PRETTY_FUNCTION__, __LINE__);
    switch (state) {
        case Step::STATE_RUNNING:
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RESUME_PENDING: {
            // Its order went out: it is preempted like any running step.
            PreemptPendingCMStepContainer* entry = *getPreemptPendingCMStepContainer(step);
            // Windows it took from suspended steps cannot stay with it
            // while it is suspended itself.
            if (uses_preempted_windows && entry->preempt_method == CV_PREEMPT_SUSPEND)
                entry->preempt_method = CV_PREEMPT_VACATE;
            // Orders the preemption now, or parks it on the to-be-preempted list if the step is
            // still STARTING or RESUME_PENDING.
            entry->preempt(nullptr);
            break;
        }
        case Step::STATE_IDLE:
        case Step::STATE_PREEMPTED: break;   // nothing went out
        default:
            dprintfx(kPreempt, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", step->id().data(),
                     Step::stateName(state));
            break;
    }
    // Done in every state: the step no longer waits as a start, and a pending entry made above
    // lives on in the set independently of it.
    removeStartingCMStep(s_step_c);
}

// Duplicates are judged by step. The flag on the entry mirrors membership, which lets preempt()
// and destroyPreemptPendingStep test it without a search.
void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* p_step_c) {
    if (findToBePreemptedStep(p_step_c) != toBePreempted.end()) {
        dprintfx(kErrors, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n",
                 p_step_c->cm_step->id().data());
        return;
    }
    changing("addToBePreemptedStep");
    toBePreempted.push_back(p_step_c);
    p_step_c->on_to_be_preempted_vector = true;
    dprintfx(kTrace, "BF PR: add step %s to the to-be-preempted list\n", p_step_c->cm_step->id().data());
}

// Not being on the list is no error here, it is only traced. The flag is cleared through `found`
// before the erase makes that iterator invalid.
void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* p_step_c) {
    const size_t old_size = toBePreempted.size();
    to_be_preempted_iterator found = findToBePreemptedStep(p_step_c);
    const bool on = found != toBePreempted.end();
    if (on) {
        changing("removeToBePreemptedStep");
        (*found)->on_to_be_preempted_vector = false;
        toBePreempted.erase(found);
    }
    dprintfx(kTrace, "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
             p_step_c->cm_step->id().data(), on ? "" : "not ", static_cast<int>(old_size),
             static_cast<int>(toBePreempted.size()));
}

// Checks that links, flags and index agree and returns one text per mismatch, so an empty result
// means none was found. It changes nothing and takes no lock, so the caller must keep the
// collection still meanwhile.
std::vector<std::string> JobStartPreemptCollection::consistencyProblems() {
    std::vector<std::string> problems;
    auto id = [](const cmStep* s) { return std::string(const_cast<cmStep*>(s)->id().data()); };
    std::map<const StartingCMStepContainer*, starting_list_iterator> starting;
    for (auto it = startingCMStepContainerList.begin(); it != startingCMStepContainerList.end(); ++it)
        if (!starting.emplace(*it, it).second) problems.push_back("starting entry listed twice: " + id((*it)->cm_step));
    for (auto s = startingCMStepContainerList.begin(); s != startingCMStepContainerList.end(); ++s) {
        for (preempt_pending_set_iterator p : (*s)->directPreemptDependenceStepList)
            if ((*p)->directPreemptorStep != s)
                problems.push_back("direct link " + id((*s)->cm_step) + " -> " + id((*p)->cm_step) + " not mirrored");
        for (preempt_pending_set_iterator p : (*s)->indirectPreemptDependenceStepList) {
            const auto& back = (*p)->indirectPreemptorStepList;
            // Exactly one back link is wanted: a count of 0 means it is missing, 2 that it was
            // added twice, and a single removal would then leave one behind.
            if (std::count(back.begin(), back.end(), s) != 1)
                problems.push_back("indirect link " + id((*s)->cm_step) + " -> " + id((*p)->cm_step) + " not mirrored");
        }
    }
    for (auto p = preemptPendingCMStepContainerSet.begin(); p != preemptPendingCMStepContainerSet.end(); ++p) {
        PreemptPendingCMStepContainer* entry = *p;
        if (entry->directPreemptorStepExists()) {
            const auto& list = (*entry->directPreemptorStep)->directPreemptDependenceStepList;
            if (std::count(list.begin(), list.end(), p) != 1)
                problems.push_back("direct preemptor of " + id(entry->cm_step) + " does not list it");
        }
        for (starting_list_iterator s : entry->indirectPreemptorStepList) {
            // Tested before the start's list is read, and the rest is skipped for an entry the
            // starting list does not hold.
            if (!starting.count(*s)) {
                problems.push_back("indirect preemptor of " + id(entry->cm_step) + " is not in the starting list");
                continue;
            }
            const auto& list = (*s)->indirectPreemptDependenceStepList;
            if (std::count(list.begin(), list.end(), p) != 1)
                problems.push_back("indirect preemptor of " + id(entry->cm_step) + " does not list it");
        }
        const bool on_vector = std::count(toBePreempted.begin(), toBePreempted.end(), entry) > 0;
        if (on_vector != entry->on_to_be_preempted_vector)
            problems.push_back("to-be-preempted flag of " + id(entry->cm_step) + " is wrong");
    }
    // The set finds entries by step, so a hit may be a different entry for the same step; the
    // second test asks for the very same object.
    for (PreemptPendingCMStepContainer* entry : toBePreempted)
        if (preemptPendingCMStepContainerSet.find(entry) == preemptPendingCMStepContainerSet.end() ||
            *preemptPendingCMStepContainerSet.find(entry) != entry)
            problems.push_back("to-be-preempted entry not in the set");
    size_t indexed = 0;
    for (const auto& [step, positions] : starting_by_step)
        for (starting_list_iterator at : positions) {
            ++indexed;
            if (!starting.count(*at) || (*at)->cm_step != step) problems.push_back("step index names a stale entry");
        }
    // The loop above shows that indexed positions lead to listed entries of the right step; the
    // total shows that none is left out. With 3 starting entries and 2 indexed positions, the
    // mismatch is reported here.
    if (indexed != startingCMStepContainerList.size()) problems.push_back("step index misses starting entries");
    return problems;
}
