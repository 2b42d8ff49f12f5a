// Which waiting steps a later step of the same cycle may still preempt.
// The waiting steps are walked in the cycle's order, the system-preempted
// steps first and then the idle ones, numbered 1, 2, ... in one sequence.
// A step placed early in the walk and marked here is held as a starting
// step instead of being started at once, so that a preemptor further down
// the walk can still take its resources.

#include <cstring>

#include "Hard.h"
#include "SchedulingServices.h"
#include "records/ClassRec.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

using WaitPath = BTreeManager<cmStep, cmStep>;

constexpr const char* kSysPreemptedLock = "Sys preempted path lock";

// Calls `visit(step, position)` for every waiting step in walk order, each
// under its own read lock. The caller holds the system-preempted path's
// lock; the idle path is walked without its own lock, as the cycle walks it,
// with a private cursor so that no other reader's position moves.
template <class Visit>
void walk_waiting_steps(WaitPath& preempted, WaitPath& idle, Visit visit) {
    int position = 0;
    WaitPath::Cursor_t cursor(0, 5);
    for (cmStep* step = preempted.first(cursor); step; step = preempted.next(cursor)) {
        step->lockRead();
        visit(step, ++position);
        step->unlock();
    }
    WaitPath::Cursor_t idle_cursor(0, 5);
    for (cmStep* step = idle.first(idle_cursor); step; step = idle.next(idle_cursor)) {
        step->lockRead();
        visit(step, ++position);
        step->unlock();
    }
}

// Raises the preemptor index of every class the step's rule names to
// `position`, or the all-classes position for "allclasses".
void note_preemptor(cmStep* step, int position, int& all_classes_position) {
    if (!step->class_rec || !step->class_rec->preempt_class) return;
    PreemptClassRec& rule = *step->class_rec->preempt_class;
    UiList<string>::cursor_t names = nullptr;
    UiList<ClassRec>::cursor_t records = nullptr;
    const int resolved = rule.preemptable_classrec.size();
    for (int i = 0; i < resolved; ++i) {
        const string* name = rule.preemptable_classname.next(names);
        ClassRec* named = rule.preemptable_classrec.next(records);
        const char* text = name ? name->data() : "";
        if (strcmp(text, "allclasses") == 0) {
            all_classes_position = position;
        } else if (strcmp(text, "data_stage") == 0) {
            dprintfx(D_ALWAYS,
                     "BF PR: computeStepPreemptDependencies() %s Data staging steps cannot be preempted for %s\n",
                     step->id().data(), step->class_rec->name);
        } else if (!named) {
            dprintfx(D_ALWAYS, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                     step->id().data(), step->class_rec->name);
        } else if (named->lowest_preemptor_class_index < position) {
            named->lowest_preemptor_class_index = position;
        }
    }
}

// Data-staging and scale-across steps are exposed only to "allclasses".
bool preemptable_by_class(cmStep* step) {
    return !step->isDstgStep() && !step->scaleAcross() && step->class_rec;
}

}  // namespace

void Hard::initializeStepPreemptDependencies() {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    WaitPath& preempted = services->systemPreemptedSteps();
    WaitPath& idle = services->globalWaitSteps();

    LOCK_TRACE(lockNamedRead, &preempted.lock, kSysPreemptedLock);
    int all_classes_position = 0;
    walk_waiting_steps(preempted, idle,
                       [&](cmStep* step, int position) { note_preemptor(step, position, all_classes_position); });
    walk_waiting_steps(preempted, idle, [&](cmStep* step, int position) {
        if (preemptable_by_class(step) && step->class_rec->lowest_preemptor_class_index > position)
            step->might_be_preempted = true;
        else
            step->might_be_preempted = all_classes_position > position;
    });
    LOCK_TRACE(unlockNamed, &preempted.lock, kSysPreemptedLock);
}
