/*
 * Builds a user's accounting record from its configuration stanza and picks which steps held back
 * by queue limits can be released. One limit test serves both the search for a releasable step and
 * the loop that files steps. They share the record's AT_LIMIT flag, which a failed test sets and
 * the end of the release pass may clear.
 */
#include "UserRec.h"

#include <cstdlib>
#include <cstring>

#include "ClassRec.h"
#include "GroupRec.h"
#include "QueueLimit.h"
#include "ReleasedSteps.h"
#include "base/Stanzas.h"
#include "fairshare/cmFairShare.h"
#include "config/CvUser.h"
#include "util/Printer.h"

// The name is a private copy, freed by the destructor; a null name becomes an empty string, so
// comparisons have a string to read.
UserRec::UserRec(const char* user_name) : name(strdupx(user_name ? user_name : "")) {
    CvConfig* stanza = find_stanza_or_default(name, CV_UserType);
    if (!stanza) stanza_missing("UserRec: User stanza is NULL.\n");
    copy_stanza_limits(*static_cast<CvUser*>(stanza), *this);
    dprintfx(D_CM, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name, max_total_tasks);
    dprintfx(D_RESERVATION,
             "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, max_reservation_expiration = %d "
             "seconds\n",
             name, max_reservations, max_reservation_duration, static_cast<int>(max_reservation_expiration));
    if (cmFairShare::isOn()) dprintfx(D_FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name, fair_shares);
    // The reference is given up last, once the limits have been copied out.
    stanza->rel_ref("UserRec::UserRec(char*)");
}

UserRec::~UserRec() { std::free(name); }

AuxClassRec* UserRec::get_uclass(ClassRec* cls) {
    if (AuxClassRec* found = uclasstree.do_find(cls->name)) return found;
    auto* rec = new (std::nothrow) AuxClassRec(cls, step_uprio_compare);
    if (!rec) cvexcept("No storage for a uclass.");
    rec->initialize(this);
    // Enqueued only after initialize, under the same key the lookup above uses, so the next call
    // finds this record.
    uclasstree.do_enqueue(rec, cls->name);
    return rec;
}

int UserRec::test_maxqueued_user(int dependent) {
    dprintfx(D_QUEUE_DUMP, "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n",
             dependent, name, (flags & AT_LIMIT) ? 1 : 0, steps_queued, max_steps_queued, dependent_steps_queued,
             idle_shown(*this), max_steps_idle);
    if (!at_queue_limit(*this, dependent)) return 1;
    // Set even when a caller is only probing a candidate; a passing test leaves an earlier flag in
    // place.
    flags |= AT_LIMIT;
    return 0;
}

namespace {

// The best held-back step of the user: in each class-user record the first
// step its user, group and record leave room for, the best of those by
// system order.
cmStep* best_releasable(UserRec& user) {
    cmStep* best = nullptr;
    UserRec::ClassTree::Cursor_t classes(0, 5);
    for (AuxClassRec* rec = user.uclasstree.first(classes); rec; rec = user.uclasstree.next(classes)) {
        AuxClassRec::StepTree::Cursor_t cursor(0, 5);
        for (cmStep* step = rec->notqueuedtree.first(cursor); step; step = rec->notqueuedtree.next(cursor)) {
            if (!(step->flags() & cmStep::MAXQUEUED_FLAGS)) continue;
            const int dependent = (step->flags() & Step::FLAG_DEPENDENT_STEP) ? 1 : 0;
            // A refusal skips only this step, since a later one with the other dependent value may
            // still fit.
            if (!user.test_maxqueued_user(dependent)) continue;
            if (step->group_rec && !step->group_rec->test_maxqueued_group(dependent)) continue;
            if (!rec->test_maxqueued(dependent)) continue;
            dprintfx(D_CM, "\tFound max queued step %s\n", step->id().data());
            if (!best || step_prio_compare(step, best) < 0) best = step;
            // The first step that fits is this record's sole candidate; the other records still
            // compete with it.
            break;
        }
    }
    return best;
}

}  // namespace

void UserRec::check_maxqueued_user() {
    if (!test_maxqueued_user(0)) return;
    log_queue_counts("User", *this);
    while (test_maxqueued_user(0)) {
        // Null although the user has room when no flagged step passes the user, group and record
        // tests together.
        cmStep* step = best_releasable(*this);
        if (!step) break;
        file_released_step(step, true);
    }
    // The search may have set the flag while probing, so it is cleared only if a dependent step
    // would fit now.
    if (test_maxqueued_user(1)) flags &= ~AT_LIMIT;
}

int user_name_compare(void* record, void* name) {
    const int order = std::strcmp(static_cast<UserRec*>(record)->name, static_cast<const char*>(name));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
