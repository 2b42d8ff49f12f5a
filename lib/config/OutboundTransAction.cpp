/*
 * Runs an outbound transaction and tracks its place on a queue. executeCommand sets the stream,
 * repeats reExecute and answers the status word; enqueued and dequeued keep the pointer that
 * queue() reads, and complete reports the outcome to the event set for it. The remote variant adds
 * a reference on its target cluster.
 */
#include "config/OutboundTransAction.h"

#include "config/CvMCluster.h"
#include "fwork/RunningDaemon.h"
#include "thread/Event.h"
#include "thread/Thread.h"

namespace {

int processTransactionOrigin() {
    RunningDaemon* daemon = RunningDaemon::current;
    return daemon ? daemon->transactionOrigin() : 0;
}

}  // namespace

OutboundTransAction::OutboundTransAction(AllCommands code, SocketType type)
    : TransAction(code), socket_type_(type), daemon_kind_(processTransactionOrigin()) {}

OutboundTransAction::~OutboundTransAction() = default;

RouteFlag_t OutboundTransAction::routeFlag() {
    return make_route_flag(command(), static_cast<unsigned int>(daemon_kind_),
                           static_cast<unsigned int>(protocol_version_));
}

void OutboundTransAction::set_thread_control() {
    if (stream)
        Thread::loseControl();
    else
        TransAction::set_thread_control();
}

int OutboundTransAction::executeCommand(CvStream* s) {
    stream = s;
    // A zero from reExecute asks for another call; the stream stays set until a non-zero answer
    // ends the loop.
    while (reExecute() == 0) {
    }
    stream = nullptr;
    return getStatus();
}

void OutboundTransAction::enqueued(MachineQueue* q) { queue_ = q; }

void OutboundTransAction::dequeued() { queue_ = nullptr; }

void OutboundTransAction::requeue() { setStatus(1); }

int OutboundTransAction::reInit(int) { return RETRY; }

void OutboundTransAction::complete(int delivered) {
    Event* e = completion_;
    // Cleared before the post, so a second call posts nothing and the event is no longer reachable
    // from here once its waiter wakes.
    completion_ = nullptr;
    if (e) e->post(delivered);
}

RemoteOutboundTransaction::RemoteOutboundTransaction(AllCommands code, SocketType type, CvMCluster* target)
    : OutboundTransAction(code, type), target_(target) {
    if (target_) target_->get_ref(__PRETTY_FUNCTION__);
}

RemoteOutboundTransaction::~RemoteOutboundTransaction() {
    if (target_) target_->rel_ref(__PRETTY_FUNCTION__);
}
