/*
 * Keeps the limits and step counts of one record within a job class and files held-back steps when
 * there is room. Limits are copied out of the configuration once the user is known, and the queue
 * test compares the counts with them, marking the record when it is full. The release loop repeats
 * that test, picks a step from the not-queued tree that the record, its user and its group can all
 * take, and hands it on for filing. Nothing here takes a lock around the counts, the mark or the
 * trees.
 */
#include "AuxClassRec.h"

#include <cstring>

#include "ClassRec.h"
#include "GroupRec.h"
#include "ReleasedSteps.h"
#include "QueueLimit.h"
#include "base/Stanzas.h"
#include "UserRec.h"
#include "config/CvClassUser.h"
#include "util/Printer.h"

AuxClassRec::AuxClassRec(ClassRec* cls, int (*step_compare)(void*, void*))
    : class_rec(cls), steptree(step_compare, 32), notqueuedtree(step_compare, 32) {}

const char* AuxClassRec::className() const { return class_rec ? class_rec->name : ""; }
const char* AuxClassRec::userName() const { return user_rec ? user_rec->name : ""; }

void AuxClassRec::initialize(UserRec* user) {
    // Must come before readLimits, which finds the substanza through userName() and so through
    // user_rec.
    user_rec = user;
    readLimits("Cannot find the class stanza in AuxClassRec::initialize.\n",
               "Cannot find the user substanza in AuxClassRec::initialize.\n");
}

void AuxClassRec::readLimits(const char* missing_class, const char* missing_user) {
    static const char* const label = "void AuxClassRec::initialize(UserRec*)";
    CvConfig* stanza = find_stanza_or_default(className(), CV_ClassType);
    if (!stanza) stanza_missing(missing_class);
    CvConfig* sub = find_substanza_or_default(stanza, userName(), CV_ClassUserType);
    if (!sub) {
        stanza->rel_ref(label);
        stanza_missing(missing_user);
    }
    // This refers into the substanza, so the four values are copied before its reference is
    // dropped.
    const auto& limits = *static_cast<CvClassUser*>(sub);
    max_steps_queued = limits.getMaxQueued();
    max_steps_idle = limits.getMaxIdle();
    max_steps_running = limits.getMaxJobs();
    max_total_tasks = limits.getMaxTotalTasks();
    sub->rel_ref(label);
    stanza->rel_ref(label);
}

int AuxClassRec::test_maxqueued(int dependent) {
    dprintfx(D_QUEUE_DUMP, "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle (%d max).\n",
             dependent, className(), userName(), _max_queued ? 1 : 0, steps_queued, max_steps_queued,
             dependent_steps_queued, idle_shown(*this), max_steps_idle);
    // Success leaves an earlier mark standing; only check_maxqueued clears it.
    if (!at_queue_limit(*this, dependent)) return 1;
    _max_queued = true;
    return 0;
}

namespace {

// The first held-back step this record may file now: it has room for the
// step, and so have the step's user and group (each marked when it has not).
cmStep* first_releasable(AuxClassRec& rec) {
    // Each call starts again at the first step, so no cursor is kept across a filing that may
    // change the tree.
    AuxClassRec::StepTree::Cursor_t cursor(0, 5);
    for (cmStep* step = rec.notqueuedtree.first(cursor); step; step = rec.notqueuedtree.next(cursor)) {
        if (!(step->flags() & cmStep::MAXQUEUED_FLAGS)) continue;
        // Room is asked for each step by its own kind, so a step that fails does not end the
        // search: a later one of the other kind may still fit.
        const int dependent = (step->flags() & Step::FLAG_DEPENDENT_STEP) ? 1 : 0;
        if (!rec.test_maxqueued(dependent)) continue;
        // The order matters for the marks: a user or group is tested, and so marked, only when the
        // tests before it passed. A step without a user or group record skips that test.
        if (step->user_rec && !step->user_rec->test_maxqueued_user(dependent)) continue;
        if (step->group_rec && !step->group_rec->test_maxqueued_group(dependent)) continue;
        return step;
    }
    return nullptr;
}

}  // namespace

void AuxClassRec::check_maxqueued() {
    // The loop relies on file_released_step to make the step ineligible or use up room; otherwise
    // the same step would be found again.
    while (test_maxqueued(0)) {
        cmStep* step = first_releasable(*this);
        if (!step) break;
        file_released_step(step, false);
    }
    // The loop's last test may just have set the mark; room for a dependent step takes it back,
    // and no room sets it.
    if (test_maxqueued(1)) _max_queued = false;
}

void AuxClassRec::incrementStepsQueued() {
    ++steps_queued;
    dprintfx(D_QUEUE_DUMP, "class-user %s-%s steps_queued incremented to %d.\n", className(), userName(), steps_queued);
}

void AuxClassRec::decrementStepsQueued() {
    // Needs an earlier matching increment, as the count is not stopped at zero.
    --steps_queued;
    dprintfx(D_QUEUE_DUMP, "class-user %s-%s steps_queued decremented to %d.\n", className(), userName(), steps_queued);
}

void AuxClassRec::incrementDependentStepsQueued() {
    ++dependent_steps_queued;
    dprintfx(D_QUEUE_DUMP, "class-user %s-%s dependent_steps_queued incremented to %d.\n", className(), userName(),
             dependent_steps_queued);
}

void AuxClassRec::decrementDependentStepsQueued() {
    --dependent_steps_queued;
    dprintfx(D_QUEUE_DUMP, "class-user %s-%s dependent_steps_queued decremented to %d.\n", className(), userName(),
             dependent_steps_queued);
}

int auxclass_name_compare(void* record, void* name) {
    const int order = std::strcmp(static_cast<AuxClassRec*>(record)->className(), static_cast<const char*>(name));
    // strcmp promises only a sign, so its result is reduced to -1, 0 or 1; a difference of -7
    // becomes -1.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
