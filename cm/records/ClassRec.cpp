/*
 * Fills a class's record from its configuration stanza and refreshes it when the configuration is
 * read again. Limits are copied out and the stanza's reference is then given back, while the two
 * rules are read separately and put the record on the list that do_resolve_rules empties. A
 * changed master-node requirement takes two steps: reconfig notes the record, and
 * rescan_noted_classes must run afterwards to stamp its waiting steps.
 */
#include "ClassRec.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/NegotiatorClock.h"
#include "base/Stanzas.h"
#include "steps/cmStep.h"
#include "config/CvClass.h"
#include "util/Printer.h"
#include "util/string.h"

ClassRec::ClassRec(const char* class_name)
    : name(strdupx(class_name ? class_name : "")), waittree(step_prio_compare, 32),
      notqueuedtree(step_prio_compare, 32) {
    CvConfig* stanza = find_stanza_or_default(name, CV_ClassType);
    if (!stanza) stanza_missing("ClassRec: Class stanza is NULL.\n");
    const auto& cls = *static_cast<CvClass*>(stanza);
    max_steps_running = cls.get_max_jobs_running();
    max_top_dogs = cls.get_max_top_dogs();
    if (cls.get_master_node_requirement()) flags |= MASTER_NODE_REQUIREMENT;
    // Case is ignored here, so a class named DATA_STAGE also sets the mark.
    data_stage = stricmp(name, "data_stage") == 0;
    max_total_tasks = cls.get_max_total_tasks();
    dprintfx(D_CM, "Classrec %s, max_total_tasks = %d\n", name, max_total_tasks);
    stanza->rel_ref("ClassRec::ClassRec(char*)");
    readPreemptClass();
    readStartClass();
}

ClassRec::~ClassRec() {
    // The pending list holds plain pointers, so a record left on it would be used after its
    // deletion by the next do_resolve_rules.
    forget_unresolved_rules();
    delete preempt_class;
    delete start_class;
    std::free(name);
}

namespace {

// Classes the reconfiguration's scan noted for a rescan; only that scan
// (under the Queues lock) and rescan_noted_classes touch it.
std::vector<ClassRec*>& noted_for_rescan() {
    static std::vector<ClassRec*> noted;
    return noted;
}

}  // namespace

void ClassRec::rescan_noted_classes() {
    std::vector<ClassRec*> noted;
    // The swap empties the shared list before the first stamp, so a second call with nothing newly
    // noted does nothing.
    noted.swap(noted_for_rescan());
    for (ClassRec* rec : noted) rec->rescan_class();
}

void ClassRec::reconfig(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b) cvexcept("Invalid entry to ClassRec::reconfig (%p %p %p).", rec, a, b);
    static const char* const label = "static void ClassRec::reconfig(ClassRec*, void*, void*)";
    CvConfig* stanza = find_stanza_or_default(rec->name, CV_ClassType);
    if (!stanza) stanza_missing("ClassRec::reconfig: Class stanza is NULL.\n");
    const auto& cls = *static_cast<CvClass*>(stanza);
    rec->max_steps_running = cls.get_max_jobs_running();
    dprintfx(D_CM, "ClassRec::reconfig:: class name = %s\n", rec->name);
    rec->preempt_dangling_name = 1;
    rec->startclass_dangling_name = 1;
    rec->max_top_dogs = cls.get_max_top_dogs();
    rec->max_total_tasks = cls.get_max_total_tasks();
    dprintfx(D_CM, "Classrec::reconfig %s, max_total_tasks = %d\n", rec->name, rec->max_total_tasks);
    rec->readPreemptClass();
    rec->readStartClass();
    const bool required = cls.get_master_node_requirement() != 0;
    // Only a change counts: if the bit is set and the stanza still requires a master node, both
    // sides are true and no rescan is noted. The flag changes at once, the steps' stamps later.
    if (required != ((rec->flags & MASTER_NODE_REQUIREMENT) != 0)) {
        noted_for_rescan().push_back(rec);
        rec->flags = required ? (rec->flags | MASTER_NODE_REQUIREMENT) : (rec->flags & ~MASTER_NODE_REQUIREMENT);
    }
    stanza->rel_ref(label);
}

void ClassRec::set_scan_off(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b) cvexcept("Invalid entry to ClassRec::set_scan_off (%p %p %p).", rec, a, b);
    rec->flags &= ~RESCAN_NEEDED;
}

void ClassRec::rescan_class() {
    flags |= RESCAN_NEEDED;
    NegotiatorClock* clock = base::negotiatorClock();
    // Read once, so all the class's waiting steps get the same stamp; without a clock it is 0.0.
    const double stamp = clock ? clock->get_based_time() : 0.0;
    // The steps are collected first, then stamped one at a time, each
    // under its own write lock.
    std::vector<cmStep*> waiting;
    StepTree::Cursor_t cursor(0, 5);
    for (cmStep* step = waittree.first(cursor); step; step = waittree.next(cursor)) {
        // The reference holds the step between this walk and its stamping, and is given back after
        // the unlock. Steps in notqueuedtree are not visited.
        step->get_ref(__func__);
        waiting.push_back(step);
    }
    for (cmStep* step : waiting) {
        step->lock();
        step->step_stamp = stamp;
        step->unlock();
        step->rel_ref(__func__);
    }
}

int class_name_compare(void* record, void* name) {
    return std::strcmp(static_cast<ClassRec*>(record)->name, static_cast<const char*>(name));
}
