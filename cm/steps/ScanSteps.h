#ifndef CM_SCANSTEPS_H
#define CM_SCANSTEPS_H

#include "util/Vector.h"
#include "util/string.h"

class Context;
class cmStep;

// A filter over a selection of steps (cm::scan_steps) and the action on the
// steps selected. The default filter accepts every step; the default action
// does nothing. The user commands and the periodic SYSPRIO recalculation
// are its kinds.
class ScanSteps {
public:
    virtual ~ScanSteps() = default;

    virtual int check_step(cmStep*) { return 1; }
    virtual void process_step(cmStep*) {}

    // Appends the step with a reference when the filter accepts it; a null
    // argument is logged and appends nothing.
    static void update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* filter);
    // Tree and timed-queue scan callbacks: (step, selection, filter).
    static void update_list(cmStep* step, void* list, void* filter);
    static void update_context_list(Context* ctx, void* list, void* filter);
    // For each selected step in order: process_step when the filter accepts
    // it and it is not TERMINATED; then the selection's reference goes.
    void process_step_list(Vector<cmStep*>* list);

    // Widen a selection in place to whole coscheduled sets (whole recurring
    // jobs): each set comes in once, in its job's order, when the filter
    // accepts every member, and not at all (the selected member included)
    // when it refuses one. A selection without such a step is left as it
    // is. Every entry keeps one reference.
    void check_for_coschedule_steps(Vector<cmStep*>* list);
    void check_for_recurring_steps(Vector<cmStep*>* list);

    // Ends a step for the command `command` in the name of `user`; a step
    // distributed here by the main cluster of a scale-across multicluster
    // is not touched: the command goes to the main cluster instead.
    void terminate_step(cmStep* step, string* user, const char* command);
    // Removes the steps of a removed reservation (through process_step).
    // Under the external scheduler an idle interactive first step is made
    // NOTRUN alone, with the cancel text in its messages, and its schedd is
    // told.
    void remove_step(Vector<cmStep*>* list);
    // The first step of `list` is an idle interactive step on a cluster
    // that the external scheduler drives: a cancel makes it NOTRUN rather
    // than removing it.
    static bool externalSchedulerInteractiveCancel(Vector<cmStep*>* list);
    // "The job step was canceled by the external scheduler at: <local time>",
    // the catalog's text.
    static string externalSchedulerCancelText();
    // Runs RELEASEDIR/bin/<command> -X <main cluster> <step id>, without a
    // shell, bounded by forward_timeout_ms and without the process-wide
    // control while it runs. Answers whether it ran and ended with 0.
    bool process_scale_across_step(cmStep* step, const char* command);
    static int forward_timeout_ms;

private:
    template <class InSet, class Mark, class Members>
    void widen(Vector<cmStep*>* list, const char* label, InSet in_set, Mark mark, Members members, bool set_recurring);
};

// Timed-queue scan callback: the element, with a reference, onto the
// Vector<Context*> given; the third argument must be null.
void insert_context(Context* ctx, void* list, void* extra);

#endif
