/*
 * Keeps a group's limits and decides which of its held-back steps may be queued once there is
 * room. The limits come from the group's stanza, and the held-back steps sit in per-class records
 * that get_gclass creates on demand. A release check alternates between testing the group's counts
 * and filing the best step found, and AT_LIMIT records the outcome.
 */
#include "GroupRec.h"

#include <cstdlib>
#include <cstring>

#include "ClassRec.h"
#include "QueueLimit.h"
#include "ReleasedSteps.h"
#include "base/Stanzas.h"
#include "UserRec.h"
#include "fairshare/cmFairShare.h"
#include "config/CvGroup.h"
#include "util/Printer.h"

GroupRec::GroupRec(const char* group_name) : name(strdupx(group_name ? group_name : "")) {
    CvConfig* stanza = find_stanza_or_default(name, CV_GroupType);
    if (!stanza) stanza_missing("GroupRec: Group stanza is NULL.\n");
    copy_stanza_limits(*static_cast<CvGroup*>(stanza), *this);
    dprintfx(D_CM, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name, max_total_tasks);
    dprintfx(D_RESERVATION,
             "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, max_reservation_expiration = "
             "%d seconds\n",
             name, max_reservations, max_reservation_duration, static_cast<int>(max_reservation_expiration));
    if (cmFairShare::isOn()) dprintfx(D_FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
    stanza->rel_ref("GroupRec::GroupRec(char*)");
}

GroupRec::~GroupRec() { std::free(name); }

AuxClassRec* GroupRec::get_gclass(ClassRec* cls) {
    // The class's name is the key for both the search and the filing, so a class gets one record
    // per group.
    if (AuxClassRec* found = gclasstree.do_find(cls->name)) return found;
    auto* rec = new (std::nothrow) AuxClassRec(cls, step_prio_compare);
    if (!rec) cvexcept("No storage for creation of gclass.");
    gclasstree.do_enqueue(rec, cls->name);
    return rec;
}

int GroupRec::test_maxqueued_group(int dependent) {
    dprintfx(D_QUEUE_DUMP, "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n",
             dependent, name, (flags & AT_LIMIT) ? 1 : 0, steps_queued, max_steps_queued, dependent_steps_queued,
             idle_shown(*this), max_steps_idle);
    // A passing test leaves AT_LIMIT as it was; clearing it is left to check_maxqueued_group.
    if (!at_queue_limit(*this, dependent)) return 1;
    flags |= AT_LIMIT;
    return 0;
}

namespace {

// As for a user, over the group's class-group records (system order),
// testing the group first, then the step's user and class-user record.
cmStep* best_releasable(GroupRec& group) {
    cmStep* best = nullptr;
    GroupRec::ClassTree::Cursor_t classes(0, 5);
    for (AuxClassRec* rec = group.gclasstree.first(classes); rec; rec = group.gclasstree.next(classes)) {
        AuxClassRec::StepTree::Cursor_t cursor(0, 5);
        for (cmStep* step = rec->notqueuedtree.first(cursor); step; step = rec->notqueuedtree.next(cursor)) {
            if (!(step->flags() & cmStep::MAXQUEUED_FLAGS)) continue;
            const int dependent = (step->flags() & Step::FLAG_DEPENDENT_STEP) ? 1 : 0;
            // A failed group test sets AT_LIMIT, so a dependent step passed over here can mark the
            // group even while ordinary steps still fit.
            if (!group.test_maxqueued_group(dependent)) continue;
            if (step->user_rec && !step->user_rec->test_maxqueued_user(dependent)) continue;
            if (step->uclass_rec && !step->uclass_rec->test_maxqueued(dependent)) continue;
            dprintfx(D_CM, "\tFound max queued step %s\n", step->id().data());
            if (!best || step_prio_compare(step, best) < 0) best = step;
            // The tree is walked in priority order, so the first step that passes is this class's
            // best and the rest need no test. The comparison above then picks among the classes, a
            // negative result meaning the better step.
            break;
        }
    }
    return best;
}

}  // namespace

void GroupRec::check_maxqueued_group() {
    if (!test_maxqueued_group(0)) return;
    log_queue_counts("Group", *this);
    // Filing a step changes the counts, so the limit is tested and the search started afresh for
    // each one.
    while (test_maxqueued_group(0)) {
        cmStep* step = best_releasable(*this);
        if (!step) break;
        file_released_step(step, true);
    }
    // Clearing takes the stricter test, which counts dependent steps too. With a maximum of 10
    // queued, 12 queued and 3 of them dependent, the ordinary test sees 9 and passes, but this one
    // sees 12 and the mark stays.
    if (test_maxqueued_group(1)) flags &= ~AT_LIMIT;
}

int group_name_compare(void* record, void* name) {
    const int order = std::strcmp(static_cast<GroupRec*>(record)->name, static_cast<const char*>(name));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
