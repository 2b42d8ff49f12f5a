/*
 * Ties a step to its user, group and class records, moves it in and out of their trees and undoes
 * its bookings when it gives up its resources. attachRecords has to come first, since the tree
 * methods use the record pointers without testing them. Other methods evaluate the step's
 * dependency, write the steps to a dump file, and follow the machines assigned to the step and
 * their daemon versions.
 */
#include "cmStep.h"

#include <cstdio>
#include <cstring>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "base/DumpFile.h"
#include "base/SchedulerNotices.h"
#include "records/GroupRec.h"
#include "base/NotYetBuilt.h"
#include "records/UserRec.h"
#include "records/RecordsState.h"
#include "StepsState.h"
#include "config/Expression.h"
#include "config/Machine.h"
#include "job/Job.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

// Category of the step termination trace.
constexpr uint64_t kStepTermination = 0x8000;
// Category of the daemon version line.
constexpr uint64_t kDaemonVersion = 0x100000;

// A template, because the trees dumped differ in key type: global_steppath is keyed by string and
// orphanpath by step. The scan hands the file to the callback as an untyped pointer, so the
// callback needs no capture.
template <class K>
void writeSteps(BTreeManager<cmStep, K>& path, FILE* out) {
    typename BTreeManager<cmStep, K>::Cursor_t cursor(0, 5);
    path.scan(cursor, [](cmStep* step, void* file, void*) {
        std::fprintf(static_cast<FILE*>(file), "%s %s\n", step->id().data(), Step::stateName(step->state()));
    }, out, nullptr);
}

}  // namespace

// A step without a job answers an empty name, which attachRecords then uses for its user lookup.
const char* cmStep::ownerName() { return job() ? job()->credential().uname().data() : ""; }
const char* cmStep::groupName() { return stepVars().group.data(); }
const char* cmStep::className() { return stepVars().jobClass.data(); }

void cmStep::attachRecords() {
    user_rec = RecordsState::do_get_user(ownerName());
    group_rec = RecordsState::do_get_group(groupName());
    if (RecordsState* records_state = records::state()) {
        // The write lock is held across the class lookup and released before the user and group
        // records are asked for their per-class parts.
        LOCK_TRACE(lockNamedWrite, &records_state->classpath.lock, "classpath");
        class_rec = ClassRec::get(records_state->classpath, className());
        LOCK_TRACE(unlockNamed, &records_state->classpath.lock, "classpath");
    }
    // The per-class records exist for a step with a class. Without one the pointers are left as
    // they were, and dequeue_usergroup must not be called on them.
    if (class_rec) {
        uclass_rec = user_rec->get_uclass(class_rec);
        gclass_rec = group_rec->get_gclass(class_rec);
    }
    // The totals count the step whether or not a class was found.
    ++user_rec->steps_total;
    ++group_rec->steps_total;
}

// Answers whether the dependency could be evaluated, not whether it holds; that goes to *result. A
// step without the dependent flag answers 1 and leaves *result untouched, so the caller must set
// it beforehand. A flagged step with an empty dependency, or one that does not parse or evaluate,
// answers 0. The text "s1 == 0" is scanned as "DEPENDENCY = (s1 == 0)".
int cmStep::dependencyCanBeEvaluated(int* result) {
    if (!(flags() & FLAG_DEPENDENT_STEP)) return 1;
    if (dependency().length() == 0) return 0;
    string text("DEPENDENCY = (");
    text += dependency();
    text += ")";
    EXPR* expr = scan(text.data());
    dprintfx(D_CM, "Step %s has dependency %s \n", id().data(), dependency().data());
    if (!expr) return 0;
    int local = 0;
    // The local variable takes the value when the caller passes null and wants just the answer.
    const int rc = evaluate_bool(expr, result ? result : &local, job(), this);
    free_expr(expr);
    return rc >= 0 ? 1 : 0;
}

void print_cmStep(const char* file) {
    StepsState* steps_state = steps::state();
    if (!dprintf_flag_is_set(D_DUMP) || !steps_state) return;
    FILE* out = open_dump_file(file);
    if (!out) return;
    writeSteps(steps_state->global_steppath, out);
    writeSteps(steps_state->orphanpath, out);
    std::fclose(out);
}

void cmStep::enqueue_class() {
    if (!class_rec->waittree.enqueue(this)) cvexcept("Step %s already in class queue.", id().data());
}

void cmStep::dequeue_class() {
    if (!class_rec->waittree.dequeue(this)) cvexcept("Step %s not in class queue.", id().data());
}

void cmStep::enqueue_class_notqueued() {
    if (!class_rec->notqueuedtree.enqueue(this)) cvexcept("Step %s already in class not queued queue.", id().data());
}

void cmStep::dequeue_class_notqueued() {
    if (!class_rec->notqueuedtree.dequeue(this)) cvexcept("Step %s not in class not queued queue.", id().data());
}

void cmStep::dequeue_usergroup() {
    if (!uclass_rec->steptree.dequeue(this)) cvexcept("Step %s not in user class queue.", id().data());
    if (!gclass_rec->steptree.dequeue(this)) cvexcept("Step %s not in group class queue.", id().data());
}

void cmStep::dequeue_usergroup_notqueued() {
    if (!uclass_rec->notqueuedtree.dequeue(this)) cvexcept("Step %s not in user class not queued queue.", id().data());
    if (!gclass_rec->notqueuedtree.dequeue(this))
        cvexcept("Step %s not in group class not queued queue.", id().data());
    // The flags go together with the step's places in the not queued trees; dequeue_usergroup
    // leaves them alone.
    clearFlag(MAXQUEUED_FLAGS);
}

void cmStep::decrement_count() {
    dprintfx(D_FUNC_ENTRY, "cmStep::decrement_count: Entered.\n");
    // The floating-resource list lets the step go in every kind, booked or not.
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->remove_floating_step(this);
    if (base::backfillScheduling()) {
        // Under backfill scheduling the flag makes the release happen once per booking: the first
        // call clears it, and a second call returns here without lowering the counts again.
        if (!(cm_step_flags & TRACKER_BOOKED)) {
            dprintfx(kStepTermination, "%s: Step %s does not consume real resources. No action taken.\n",
                     __func__, id().data());
            return;
        }
        dprintfx(kStepTermination, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", __func__,
                 id().data());
        cm_step_flags &= ~TRACKER_BOOKED;
    }
    // This must be worked out before resources_preempted is reset further down, since
    // release_record_booking depends on it.
    const bool counts_skipped =
        base::backfillScheduling() && (lastState() == Step::STATE_PREEMPTED || resources_preempted);
    release_booking();
    if (update_window_resources) hand_over_preempted_windows();
    using_preempted_window_resources = false;
    // A false value holds for one call: it skips the hand-over above and is set back to true here.
    update_window_resources = true;
    release_record_booking(counts_skipped);
    if (recoveryStep()) {
        // The mark is cleared as the step leaves the recovery tree, so another call does not try
        // to dequeue it again.
        recoveryStep(0);
        if (StepsState* steps_state = steps::state()) steps_state->recoverypath.dequeue(this);
    }
    clearRunMachines();
    first_run_mach = nullptr;
    resources_preempted = false;
    holds_adapter_resources = false;
    // No step has a Quazel block to give back before the Quazel machine is built.
    clearNetworkUsages();
    dprintfx(0x100000, "cmStep::decrement_count: step %s clear network usage.\n", id().data());
    dprintfx(D_FUNC_ENTRY, "cmStep::decrement_count: Exiting %d.\n", __LINE__);
}

// Lowers the step's oldest version to the smallest known among its machines and does not raise it.
// Starting at 300, machines at 320, -1 and 280 leave 280.
void cmStep::updateOldestCVVersion() {
    for (Machine* m : machineList()) {
        const int version = m->getLastKnownVersion();
        // -1 is no version: the machine has not been heard from yet.
        if (version == -1 || oldestDaemonVersion() <= version) continue;
        dprintfx(kDaemonVersion,
                 "The Oldest CV version of Step is %d  and the CV verison  on the machine (%s) assigned to Step is %d.\n",
                 oldestDaemonVersion(), m->name.data(), version);
        oldestDaemonVersion(version);
    }
}

void cmStep::removeMachines() {
    nodes().list.traverse([](Node* node) { node->removeMachines(); });
}

bool cmStep::hasMachineAssigned() {
    bool found = false;
    // One node with a machine is enough. The walk goes on after a find, but found keeps later
    // nodes from being asked; a step with no nodes answers false.
    nodes().list.traverse([&found](Node* node) { found = found || node->machineCount() > 0; });
    return found;
}
