#ifndef CV_CONFIG_OUTBOUNDTRANSACTION_H
#define CV_CONFIG_OUTBOUNDTRANSACTION_H

#include <atomic>

#include "fwork/TransAction.h"

class CvMCluster;
class Event;
class MachineQueue;

// The socket a transaction is meant for; the queues deliver over stream
// connections.
enum SocketType { CvDgramSocket = 0, CvStreamSocket = 1 };

// A transaction this process sends: built by the code that decides, queued
// on a machine's queue for one daemon (or a cluster's central-manager
// queue), and from then on owned by that queue, whose delivery thread runs
// do_command on a connection to the peer and asks reInit what to do when a
// delivery failed. docs/transactions.md describes the queues.
class OutboundTransAction : public TransAction {
public:
    // The answer of reInit after a failed delivery.
    enum _reinit_rc { DEQUEUE = 0, RETRY = 1, REMOVE = 2 };
    using ReInitRC_t = _reinit_rc;

    OutboundTransAction(AllCommands code, SocketType type);
    ~OutboundTransAction() override;

    // Command code, daemon kind and version in their fields.
    RouteFlag_t routeFlag() override;

    // A delivery to a peer gives the process-wide control up: what an order
    // sends is taken into its own fields when it is built, so its exchange
    // with the peer needs no control, and a peer that accepts and never
    // answers holds only the delivery thread. A class whose do_command reads
    // what only the control guards keeps it by overriding this with
    // TransAction::set_thread_control(), and says why. Local work (no
    // stream, no peer) keeps the control as every transaction does.
    void set_thread_control() override;

    // Runs the transaction once on `s` (null on a local queue, which has no
    // peer) and gives the stream up again. Answers the status word: 0 when
    // the delivery failed.
    virtual int executeCommand(CvStream* s);
    // The queue took the transaction, and holds a reference on it.
    virtual void enqueued(MachineQueue* q);
    // The transaction left its queue; the queue's reference goes next.
    virtual void dequeued();
    // After a failed delivery answered RETRY: the transaction goes to the
    // back of its queue and starts its next attempt as a success.
    virtual void requeue();
    // A delivery attempt begins.
    virtual void start() {}
    // The queue is discarded with the transaction still in it.
    virtual void purge() { cancel(); }
    // Withdraws what the transaction stands for; REMOVE and purge call it.
    virtual void cancel() {}
    // What to do after a failed delivery. `attempts` is the number of
    // deliveries tried so far.
    virtual int reInit(int attempts);
    // Called after every failed delivery, before reInit.
    virtual void transactionFailed() {}
    // Asked before each delivery: a transaction that no longer stands for
    // anything (what it orders happened meanwhile by another way) leaves its
    // queue undelivered.
    virtual bool stillWanted() { return true; }
    // How long the queue waits before its next delivery after this
    // transaction's `attempts`-th failed delivery answered RETRY; by default
    // the queue's own retry delay.
    virtual int retryDelayAfter(int attempts, int queue_delay_ms) const {
        (void)attempts;
        return queue_delay_ms;
    }

    SocketType socketType() const { return socket_type_; }
    // The queue the transaction is on, or null.
    MachineQueue* queue() const { return queue_.load(); }

    // The version and daemon kind (a CV_RouteDaemon value) of the route word;
    // the kind starts as the process object's transactionOrigin().
    int protocolVersion() const { return protocol_version_; }
    void setProtocolVersion(int v) { protocol_version_ = v; }
    int daemonKind() const { return daemon_kind_; }
    void setDaemonKind(int kind) { daemon_kind_ = kind; }
    // The machine the transaction is sent as, empty for this host. A named
    // origin goes over TCP from the address the cluster's hosts file gives
    // it, with that name in the header (one process standing for many
    // emulated machines); a name the file does not list is not delivered.
    const string& origin() const { return origin_; }
    void setOrigin(const string& machine) { origin_ = machine; }

    // An event posted when the transaction leaves its queue: 1 when it was
    // delivered, 0 when it was given up. The event must outlive the
    // transaction's time on the queue.
    void setCompletionEvent(Event* e) { completion_ = e; }
    // Posts the completion event, once.
    void complete(int delivered);

private:
    SocketType socket_type_;
    int protocol_version_ = 0;
    int daemon_kind_ = 0;
    // Read by other threads (a purge withdraws the order from its queue).
    std::atomic<MachineQueue*> queue_{nullptr};
    Event* completion_ = nullptr;
    string origin_;
};

// An outbound transaction to the central manager of another cluster. Holds
// a reference on that cluster's record for its life.
class RemoteOutboundTransaction : public OutboundTransAction {
public:
    RemoteOutboundTransaction(AllCommands code, SocketType type, CvMCluster* target);
    ~RemoteOutboundTransaction() override;

    CvMCluster* targetCluster() const { return target_; }

private:
    CvMCluster* target_;
};

#endif
