// Step selections: the scan callbacks that collect steps through a filter
// with a reference each, and the walk that acts on them and gives the
// references back.

#include "ScanSteps.h"

#include "cmStep.h"
#include "util/Printer.h"

void ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* filter) {
    if (!step || !list || !filter) {
        dprintfx(D_ALWAYS, "Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                 static_cast<void*>(list), static_cast<void*>(filter));
        return;
    }
    if (!filter->check_step(step)) return;
    // Taken before the step is listed, so each entry owns one reference.
    step->get_ref("static void ScanSteps::update_step_list(cmStep*, Vector<cmStep*>*, ScanSteps*)");
    list->insert(step);
}

void ScanSteps::update_list(cmStep* step, void* list, void* filter) {
    update_step_list(step, static_cast<Vector<cmStep*>*>(list), static_cast<ScanSteps*>(filter));
}

void ScanSteps::update_context_list(Context* ctx, void* list, void* filter) {
    // A queue element that is not a step casts to null, which update_step_list logs and leaves
    // out.
    update_step_list(dynamic_cast<cmStep*>(ctx), static_cast<Vector<cmStep*>*>(list), static_cast<ScanSteps*>(filter));
}

void ScanSteps::process_step_list(Vector<cmStep*>* list) {
    for (int i = 0; i < list->size(); ++i) {
        cmStep* step = (*list)[i];
        // The filter is asked again because a step may have changed since it was selected; the
        // reference kept it alive, not unchanged.
        if (check_step(step) && step->state() != Step::STATE_TERMINATED) process_step(step);
        // Runs for steps the filter now rejects too, or their reference would never be given back.
        step->rel_ref("void ScanSteps::process_step_list(Vector<cmStep*>*)");
    }
    list->clear();
}

void insert_context(Context* ctx, void* list, void* extra) {
    // Unlike update_step_list, bad arguments raise an error here, and a non-null extra counts as
    // one.
    if (!ctx || !list || extra)
        cvexcept("Invalid entry to insert_context (%p %p %p).", static_cast<void*>(ctx), list, extra);
    ctx->get_ref(nullptr);
    static_cast<Vector<Context*>*>(list)->insert(ctx);
}
