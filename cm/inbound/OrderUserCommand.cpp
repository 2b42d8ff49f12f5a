// The favour-user request: decode, administrator test, the names' test, the
// reply and, under the Queues lock, each user's steps out of the sorted
// queues, the mark changed, and the steps back in.
#include "OrderUserCommand.h"

#include <cctype>

#include "util/Printer.h"
#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvFavoruserParms.h"
#include "steps/JobControlServices.h"
#include "records/AuxClassRec.h"
#include "records/UserRec.h"
#include "steps/cmStep.h"

namespace {

constexpr int kMaxUserNameLength = 32;

// A login name: letters, digits, '.', '_' and '-', not beginning with '-'.
bool is_user_name(const string& name) {
    const int n = name.length();
    // The length is tested before the first character is looked at. A name of 32 characters passes
    // and one of 33 is refused; "a.b-1" passes, "-a" and "a b" do not.
    if (n == 0 || n > kMaxUserNameLength || name.data()[0] == '-') return false;
    for (int i = 0; i < n; ++i) {
        // isalnum is undefined for negative values other than EOF, which a plain char above 127
        // can be, hence the unsigned type.
        const unsigned char c = static_cast<unsigned char>(name.data()[i]);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// The steps whose state queues are sorted by the user's mark.
bool waits_in_state_queues(cmStep* step) {
    // Asked once when a step is taken out and once when it is put back: both answers must agree,
    // or the step would not return to the queues it left. A recovery step counts whatever its
    // state.
    const int state = step->state();
    return state == Step::STATE_IDLE || state == Step::STATE_NOTQUEUED || state == Step::STATE_PREEMPTED ||
           state == Step::STATE_PREEMPT_PENDING || step->recoveryStep() != 0;
}

void dump(const char* title, cmStep* step) {
    // The flag is tested first so that the queues are not walked for a dump that nobody asked for.
    if (!dprintf_flag_is_set(D_QUEUE_DUMP)) return;
    dprintfx(D_QUEUE_DUMP, "\n");
    dprintfx(D_QUEUE_DUMP, "%s", title);
    JobControlServices::current()->showQueues(step);
}

void refresh_query_copy(cmStep* step) {
    if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) step->copyStepForQuery(0);
}

// Picks the one of the class group's two trees that holds the step. Dequeue and enqueue both come
// here, so isQueued must not change between the two passes.
AuxClassRec::StepTree& group_tree(cmStep* step) {
    return step->isQueued() ? step->gclass_rec->steptree : step->gclass_rec->notqueuedtree;
}

}  // namespace

// Runs on each way out of do_command, the refusals included, and does nothing when no daemon
// object is current.
OrderUserCommand::~OrderUserCommand() {
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
}

void OrderUserCommand::do_command() {
    dprintfx(D_CM, "Got OrderUser command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ OrderUser\n");
    CvFavoruserParms parms(CMD_FROM_USER);
    stream->decode();
    Element* into = &parms;
    if (!Element::route_decode(*stream, into) || !take_requester(parms.getName())) {
        dprintfx(D_ALWAYS, "Error found processing OrderUser command\n");
        end_without_reply();
        return;
    }
    finish_request();
    if (!is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS, "Corvane administrator must issue ORDER_USER command\n");
        send_reply(-1);
        return;
    }
    // Every name becomes a user record: one that no user can have is
    // refused before any is made.
    for (int i = 0; i < parms.user_list.size(); ++i) {
        if (is_user_name(parms.user_list[i])) continue;
        dprintfx(D_ALWAYS, "OrderUser command refused: \"%s\" is not a user name\n", parms.user_list[i].data());
        send_reply(-1);
        return;
    }
    send_reply(0);
    CmdT = parms.type;
    if (CmdT != CV_ORDER_USER && CmdT != CV_UNORDER_USER) {
        dprintfx(D_ALWAYS, "Unknown order user command flag\n");
        return;
    }
    CmdUserList = parms.user_list;
    if (CmdUserList.size() == 0) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    // One hold of the lock spans all the users. order_user depends on it, since between its two
    // passes the user's steps are missing from the queues.
    daemon->lockQueues("OrderUserCommand::do_command");
    for (int i = 0; i < CmdUserList.size(); ++i) order_user(CmdUserList[i]);
    daemon->unlockQueues("OrderUserCommand::do_command");
}

// Changes one user's mark in three stages: all his steps out, the flag, all his steps back. A name
// given twice is harmless: the second time the mark is already as asked, and the call ends after a
// log line.
void OrderUserCommand::order_user(const string& name) {
    JobControlServices* daemon = JobControlServices::current();
    UserRec* user = daemon->userRecord(name.data());
    const bool favoured = (user->flags & UserRec::FAVORED) != 0;
    // Anything but CV_ORDER_USER means taking the mark away here, as do_command lets just the two
    // known types through.
    const bool favour = CmdT == CV_ORDER_USER;
    if (favour == favoured) {
        dprintfx(D_ALWAYS, favour ? "User %s already ordered\n" : "User %s not ordered\n", name.data());
        return;
    }
    // Set for the length of the two passes, which read the user's name from it for their dump
    // texts, and so must not be called on their own.
    current_user = user;
    Vector<cmStep*> steps(0, 5);
    daemon->userSteps(&steps, user, this);
    order_user_dequeue(&steps);
    // The mark changes only while every step of the user is out of the
    // queues it sorts.
    if (favour)
        user->flags |= UserRec::FAVORED;
    else
        user->flags &= ~UserRec::FAVORED;
    order_user_enqueue(&steps);
    // order_user_enqueue has given back the references, so these pointers must not be used any
    // more.
    steps.clear();
    current_user = nullptr;
    dprintfx(D_CM, favour ? "Ordered user %s\n" : "Unordered user %s\n", name.data());
}

// First of the two passes. It leaves the references alone, so the steps stay valid until
// order_user_enqueue has filed them again.
int OrderUserCommand::order_user_dequeue(Vector<cmStep*>* steps) {
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        step->lock();
        if (dprintf_flag_is_set(D_QUEUE_DUMP))
            dprintfx(D_QUEUE_DUMP, "Ordering user %s; dequeuing step %s\n", current_user->name, step->id().data());
        dump("Queues before dequeue step\n", step);
        if (waits_in_state_queues(step)) JobControlServices::current()->leaveStateQueues(step);
        // A step missing from its tree means that the step and the queues disagree, so this goes
        // to cvexcept instead of being passed over.
        if (!group_tree(step).dequeue(step)) cvexcept("Step %s not in group class queue.", step->id().data());
        dump("Queues after dequeue step\n", step);
        step->unlock();
        // The query copy is refreshed after the step's lock is released, in both passes.
        refresh_query_copy(step);
    }
    return 0;
}

// Mirrors the dequeue pass: the class group's tree first, then the state queues. By now the user's
// flag has its new value, so each step is sorted in by the new mark.
int OrderUserCommand::order_user_enqueue(Vector<cmStep*>* steps) {
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        step->lock();
        if (dprintf_flag_is_set(D_QUEUE_DUMP))
            dprintfx(D_QUEUE_DUMP, "Ordering user %s; enqueuing step %s\n", current_user->name, step->id().data());
        dump("Queues before enqueue step\n", step);
        if (!group_tree(step).enqueue(step)) cvexcept("Step %s already in group class queue.", step->id().data());
        if (waits_in_state_queues(step)) JobControlServices::current()->enterStateQueues(step);
        // Marked per step, so a user who has no steps leaves the queues unmarked.
        JobControlServices::current()->markQueuesChanged();
        dump("Queues after enqueue step\n", step);
        step->unlock();
        refresh_query_copy(step);
        // Must stay the last use of the step, which may go away with this reference.
        step->rel_ref("OrderUserCommand::order_user_enqueue");
    }
    return 0;
}
