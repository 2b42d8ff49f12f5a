// The preemption availability space: which top dogs, starts and running
// steps the preemptor may preempt, and how each is preempted.
#include "ClusterAvailabilityPreemptSpace.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "JobStartPreemptCollection.h"
#include "ResourceAllocation.h"
#include "SchedulingServices.h"
#include "TopDog.h"
#include "config/ClassRules.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

constexpr uint64_t kSkip = D_CM;
constexpr uint64_t kSkipReservation = D_CM | D_RESERVATION;
// The largest signed 32-bit time, at which startingStepEnd() caps its result.
constexpr time_t kEndOfTime = 0x7fffffff;

const char* rule_letter(int rule) { return rule == PREEMPT_ENOUGH ? "E" : "A"; }

bool bound_to_reservation(const cmStep* step) { return step->bound_reservation != nullptr; }

// The preemptor's rule against `step`: false when there is none.
struct Rule {
    // These defaults stand wherever getPreemptRuleForStep() does not write a value.
    int type = PREEMPT_ENOUGH;
    int method = CV_PREEMPT_SUSPEND;
};
// A null preemptor has no rule against any step, so a space without a step collects nothing and
// ends with solutionCannotExist set.
bool rule_for(cmStep* preemptor, cmStep* step, Rule& rule) {
    return preemptor && preemptor->getPreemptRuleForStep(step, rule.type, rule.method);
}

// Concerns the suspend method alone. A step that cannot be suspended is dropped by the callers;
// they do not fall back to terminating it.
bool suspend_refused(const Rule& rule, const cmStep* step) {
    return rule.method == CV_PREEMPT_SUSPEND && !step->_is_suspendable;
}

// The steps of the running step's group: its job's coscheduled steps in
// the job's order, or the step alone.
std::vector<cmStep*> group_of(cmStep* step) {
    // A step marked as coscheduled but without a job is treated as a group of one.
    if (!step->stepVars().coschedule() || !step->cm_job) return {step};
    std::vector<cmStep*> group;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link))
        group.push_back(s);
    // Keeps the result from being empty, so the step that was asked about is still examined when
    // the job lists no coscheduled step.
    if (group.empty()) group.push_back(step);
    return group;
}

// Steps in these states can still become candidates in collectRunningSteps(), but as terminations,
// and not when they are on the preempt-pending list.
bool ending_state(int state) {
    switch (state) {
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
            return true;
        default:
            return false;
    }
}

// The first member that keeps the whole group out, logged; null when none.
cmStep* group_refusal(const std::vector<cmStep*>& group) {
    // One refused member is enough to drop the group: if A and B are coscheduled and B is not
    // preemptable, A is no candidate either. The state and rule tests in collectRunningSteps()
    // differ, as they leave out just the member concerned.
    for (cmStep* m : group) {
        if (m->mplID() < 0 || m->resources_preempted) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                     Step::stateName(m->state()), m->id().data(), m->mplID(), m->resources_preempted ? "T" : "F");
            return m;
        }
        if (m->scaleAcross()) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", m->id().data());
            return m;
        }
        if (!m->isPreemptable()) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", m->id().data());
            return m;
        }
        if (bound_to_reservation(m)) {
            dprintfx(kSkipReservation,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n",
                     m->id().data());
            return m;
        }
    }
    return nullptr;
}

}  // namespace

// With now = 2147483000, a limit of 600 gives 2147483600, while a limit of 1000 would pass
// 2147483647 and gives that value instead. A limit of 0 ends the step at now.
time_t ClusterAvailabilityPreemptSpace::startingStepEnd(cmStep* step, time_t now) {
    // In 64 bits: an unlimited (negative) limit or a sum past the 32-bit
    // end of time is the end of time.
    const int64_t limit = step->stepVars().wallClockLimit.hard();
    const int64_t end = static_cast<int64_t>(now) + limit;
    if (limit < 0 || end > kEndOfTime) return kEndOfTime;
    return static_cast<time_t>(end);
}

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // Read once, before any lock is given up, so that starting and running steps are measured
    // against the same moment.
    const time_t now = virtual_spaces().getTimeAtVirtualSpace(0);
    // Deletes the containers of an earlier call, so the method can be repeated on the same space.
    freeResourceContainersVector();
    resource_containers = new my_vector_type;
    dprintfx(D_SCHED, "BF PR: computing P_s for %s:\n", cm_step ? cm_step->id().data() : "(none)");

    // The step path comes before the collection and the preemptor: the two
    // are given up and taken again after it. The starting list is read only
    // then, under the step path and the collection together: a start that
    // left while the step path was awaited is not in the space.
    if (cm_step)
        cm_step->unlock();
    else
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", __PRETTY_FUNCTION__, __LINE__);
    // Waiting for the step path with this lock or the preemptor's still held could deadlock with a
    // thread that holds the step path and waits for one of them. Since both are released, whatever
    // the caller read under them before may have changed on return.
    collection->unlocksem();
    StepsState* steps_state = steps::state();
    // Without a steps state there is no step path to lock; collectRunningSteps() then returns at
    // once, and top dogs and starts are still collected.
    if (steps_state) LOCK_TRACE(lockNamedRead, &steps_state->global_steppath.lock, "global_steppath");
    collection->locksem();
    if (cm_step)
        cm_step->lockReadToPromote();
    else
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", __PRETTY_FUNCTION__, __LINE__);

    // The order of these three calls is the order of the container indexes.
    collectTopDogs();
    collectStartingSteps(now);
    collectRunningSteps(now);
    // The step path is released here; the collection's lock and the preemptor's stay held for the
    // caller.
    if (steps_state) LOCK_TRACE(unlockNamed, &steps_state->global_steppath.lock, "global_steppath");

    // A coscheduled group counts once: running steps A and B of one group plus a single step C
    // make two containers, not three.
    total_resource_containers = static_cast<int>(resource_containers->size());
    // Once this is set, setCurrentIndex() moves nothing and solutionExistsAtCurrentIndex() answers
    // 0 without a scheduling attempt.
    solutionCannotExist = total_resource_containers == 0 ? 1 : 0;
    dprintfx(D_SCHED, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", total_resource_containers);
}

void ClusterAvailabilityPreemptSpace::collectTopDogs() {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    VirtualSpaces& vs = virtual_spaces();
    const int first = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
    for (int i = 0; i < list.size(); ++i) {
        auto* td = dynamic_cast<TopDog*>(list[i]);
        // The list may hold allocations of other kinds; the cast gives null for them and they are
        // passed over.
        if (!td || !td->cm_step) continue;
        cmStep* s = td->cm_step;
        // Looks at the instances the top dog holds from the current virtual space to the last
        // interfering one, or in the single space when the two are the same. With 0 held there,
        // preempting it would give the step nothing.
        const int held = first == last ? td->instances.getVirtual(first) : td->instances.getVirtual(first, last);
        if (held == 0) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n", s->id().data());
            continue;
        }
        Rule rule;
        if (!rule_for(cm_step, s, rule)) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n", s->id().data());
            continue;
        }
        if (suspend_refused(rule, s)) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip non-suspendable td step %s\n", s->id().data());
            continue;
        }
        if (s->scaleAcross()) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", s->id().data());
            continue;
        }
        // The method is TERMINATE whatever the rule says; the rule's own method matters only for
        // the suspend test above.
        resource_containers->push_back(new ResourceUpdatingTopDogContainer(td, Tracker::TERMINATE));
        dprintfx(D_SCHED, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", s->id().data(),
                 rule_letter(rule.type));
    }
}

void ClusterAvailabilityPreemptSpace::collectStartingSteps(time_t now) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // Each start is judged on its own and the first test that matches decides, so at most one skip
    // message is logged per entry. Coscheduled starts are not gathered into a list here, unlike
    // running steps.
    for (auto it = collection->startingStepsBegin(); it != collection->startingStepsEnd(); ++it) {
        StartingCMStepContainer* entry = *it;
        cmStep* s = entry->cm_step;
        const char* id = s->id().data();
        Rule rule;
        if (s->scaleAcross()) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", id);
        } else if (s->isDstgStep()) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip data staging-across step %s\n", id);
        } else if (s->state() == Step::STATE_REMOVE_PENDING) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip remove-pending step %s\n", id);
        } else if (!s->isPreemptable()) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", id);
        } else if (bound_to_reservation(s)) {
            dprintfx(kSkipReservation,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", id);
        } else if (!rule_for(cm_step, s, rule)) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt rule\n",
                     id);
        } else if (suspend_refused(rule, s)) {
            dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", id);
        } else {
            auto* c = new ResourceUpdatingStartingCMStepContainer(entry, now, startingStepEnd(s, now));
            // The method comes from the collection's entry, not from the rule just looked up; the
            // rule decides whether the start is a candidate at all.
            c->setPreemptMethod(entry->getPreemptMethod());
            resource_containers->push_back(c);
            dprintfx(D_SCHED, "BF PR:   - %s(s) is in %s rule for current step\n", id, rule_letter(rule.type));
        }
    }
}

void ClusterAvailabilityPreemptSpace::collectRunningSteps(time_t now) {
    StepsState* steps_state = steps::state();
    if (!steps_state) return;
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // Holds step ids as strings. A group is handled in full when the walk meets its first member,
    // and the others are then passed over; without this a group of three would be added three
    // times.
    std::unordered_set<std::string> handled;  // coscheduled steps already reached
    auto& path = steps_state->global_steppath;
    BTreeManager<cmStep, string>::Cursor_t cursor(0, 5);
    for (cmStep* s = path.first(cursor); s; s = path.next(cursor)) {
        const bool coscheduled = s->stepVars().coschedule();
        if (coscheduled && handled.count(s->id().data())) continue;
        const std::vector<cmStep*> group = group_of(s);
        // Recorded before the refusal test, so that a refused group is not examined and logged
        // again for each of its members.
        if (coscheduled)
            for (cmStep* m : group) handled.insert(m->id().data());
        if (group_refusal(group)) continue;

        ResourceUpdatingContainerList* list = nullptr;
        for (cmStep* m : group) {
            const char* id = m->id().data();
            const int state = m->state();
            bool ending = false;
            // Deliberately empty: running and pending steps need no look at the collection's lists
            // and go straight on to the rule.
            if (state == Step::STATE_RUNNING || state == Step::STATE_PENDING) {
            } else if (state == Step::STATE_STARTING || state == Step::STATE_RESUME_PENDING) {
                // A step already on the to-be-preempted list is left out, so that it is not
                // offered for preemption a second time.
                if (collection->findToBePreemptedStep(m) != collection->toBePreemptedStepsEnd()) {
                    dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", id);
                    continue;
                }
            } else if (ending_state(state)) {
                // The same precaution for ending steps, against the list of preemptions already
                // under way.
                if (collection->findPreemptPendingStep(m) != collection->preemptPendingStepsEnd()) {
                    dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", id);
                    continue;
                }
                if (m->resources_preempted) continue;
                ending = true;
            } else {
                dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip %s step %s\n", Step::stateName(state), id);
                continue;
            }
            Rule rule;
            // A member without a rule is left out on its own, with no trace line; the remaining
            // members can still form the list.
            if (!rule_for(cm_step, m, rule)) continue;
            if (suspend_refused(rule, m)) {
                dprintfx(kSkip, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", id);
                continue;
            }
            // An ending step cannot be suspended: only its end gives its
            // resources back.
            const Tracker::JobPreemptMethod_t method =
                !ending && rule.method == CV_PREEMPT_SUSPEND ? Tracker::SUSPEND : Tracker::TERMINATE;
            // The expected end is extended by the step's fudge time, so the container's end can
            // lie later than the step's own expected end.
            const time_t end = static_cast<time_t>(m->expected_end_time) + m->totalFudge();
            auto* c = new ResourceUpdatingCMStepContainer(m, end, now, method);
            dprintfx(D_SCHED, "BF PR:   - %s(r,%s) in %s rule, using %s\n", id, Step::stateName(state),
                     rule_letter(rule.type), Tracker::toString(method));
            if (!coscheduled) {
                resource_containers->push_back(c);
                continue;
            }
            // Created when the first member is accepted, so a group whose members were all skipped
            // adds no empty container. A group with one accepted member still becomes a list.
            if (!list) list = new ResourceUpdatingContainerList(0, 0);
            list->append(c);
        }
        // Added after all members are in, which makes the group one index: it is applied or undone
        // as a whole.
        if (list) resource_containers->push_back(list);
    }
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(D_SCHED) || !resource_containers) return;
    for (ResourceUpdatingContainer* c : *resource_containers) c->dprintfMe();
}

void ClusterAvailabilityPreemptSpace::printRASMsg() {
    if (!cm_step || !rasOn() || !resource_containers) return;
    // The text is appended to, not replaced, so what the cycle has already recorded in it is kept.
    string& text = cm_step->cycleRecordsForWrite().preemptRASMsg;
    // Runs on across lists: with two lists of two members each, the second list's members are
    // numbered 2 and 3. Members of other types are not printed but still use up a number.
    int member = 0;
    for (size_t i = 0; i < resource_containers->size(); ++i) {
        ResourceUpdatingContainer* c = (*resource_containers)[i];
        string line;
        switch (c->type()) {
            case CM_STEP:
            case STARTING_CM_STEP:
            case TOP_DOG_STEP:
                line.sprintf(">:PM index %d : %s", static_cast<int>(i), c->name());
                text += line;
                break;
            case LIST: {
                line.sprintf(">:index %d: coschedule", static_cast<int>(i));
                text += line;
                for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->getMembers()) {
                    if (m->type() == CM_STEP || m->type() == STARTING_CM_STEP) {
                        string entry;
                        entry.sprintf(">>:coshecule index %d, name %s", member, m->name());
                        text += entry;
                    }
                    ++member;
                }
                break;
            }
            default:
                break;
        }
    }
}
