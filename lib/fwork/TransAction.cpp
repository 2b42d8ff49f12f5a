/*
 * Supplies a transaction's defaults and runs it through its overridable hooks in a fixed order.
 */
#include "fwork/TransAction.h"

#include "sdo/PeerProtocolVersion.h"
#include "thread/Thread.h"

TransAction::TransAction(AllCommands code) : command_(code) {}

TransAction::~TransAction() = default;

int TransAction::remoteVersion() { return cv_peer_protocol_version(); }

void TransAction::set_thread_control() { Thread::gainControl(); }

int TransAction::get_ref(const char*) { return refs_.increment(); }

// This may delete the object, so a caller touches it no further unless it holds another reference.
int TransAction::rel_ref(const char* label) { return silent_rel_ref(this, refs_, "TransAction", label); }

int TransAction::display_ref() { return refs_.value(); }

int TransAction::reExecute() {
    log_trans_start();
    set_thread_control();
    do_command();
    log_trans_end();
    return 1;
}
