#ifndef CM_SCANSTEPS_H
#define CM_SCANSTEPS_H

#include "util/Vector.h"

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
};

// Timed-queue scan callback: the element, with a reference, onto the
// Vector<Context*> given; the third argument must be null.
void insert_context(Context* ctx, void* list, void* extra);

#endif
