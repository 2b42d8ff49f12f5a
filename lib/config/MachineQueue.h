#ifndef CV_CONFIG_MACHINEQUEUE_H
#define CV_CONFIG_MACHINEQUEUE_H

#include <netinet/in.h>

#include <deque>
#include <vector>

#include <memory>

#include "config/DeliveryPool.h"
#include "thread/Condition.h"
#include "util/Mutex.h"
#include "util/string.h"

class ConnectionStream;
class CvMCluster;
class FileDesc;
class Machine;
class OutboundTransAction;
struct CredentialReceiver;

// The outbound transactions for one daemon of one machine (or for the
// central manager of another cluster), delivered in order. The queue has no
// thread of its own: while it holds work it is lent a worker of a delivery
// pool (DeliveryPool.h, the process's shared one unless another is given),
// which delivers what the queue holds and gives the worker back once the
// queue is empty; never two workers at once, so the order is the queue's.
//
// The queue holds one reference on every transaction in it. A delivery
// connects (a Unix-domain socket when the peer is on this machine and has
// one, TCP otherwise), or reuses the connection the last delivery left
// open, writes the transaction header and runs the transaction on the
// stream; connecting and every transfer are bounded by timeout(). A local
// queue has no peer: its transactions run on the worker with no stream.
// After a failed delivery the transaction's reInit decides: RETRY moves it
// to the back of the queue and the queue waits retryDelay() before the next
// delivery (on the installed clock's timers, holding no worker; with no
// delay it goes to the back of the pool's ready list); DEQUEUE drops it;
// REMOVE cancels it, then drops it. A transaction leaves the queue by
// dequeued(), its completion event, and the release of the queue's
// reference, in that order; every one given up is logged with its command
// and the target.
//
// Locks: the queue's lock comes after the timers' lock (a retry delay that
// ended schedules the queue from the timer thread) and before the pool's;
// the queue never arms or cancels its timer holding its own lock.
class MachineQueue : private DeliveryPool::Client {
public:
    enum QueueKind { SCHEDD_QUEUE = 0, STARTD_QUEUE, MASTER_QUEUE, LOCAL_QUEUE, CM_QUEUE };

    static constexpr int DEFAULT_CAPACITY = 100000;
    static constexpr int DEFAULT_RETRY_DELAY_MS = 10 * 1000;
    static constexpr int DEFAULT_TIMEOUT_MS = 60 * 1000;

    // `machine` (may be null) is referenced for the queue's life and counts
    // the queue's connections and transactions; `target` names the peer in
    // log lines ("schedd on host"). The queue borrows its workers from
    // `pool` (the process's shared pool when null), which must outlive it.
    MachineQueue(QueueKind kind, Machine* machine, const string& target, DeliveryPool* pool = nullptr);
    // Shuts the queue down first: once it returns no worker and no timer
    // touches the queue.
    ~MachineQueue() override;
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Appends `t` and takes a reference on it. Answers 1 when queued; 0 when
    // the queue is full or shut down: the refusal is logged, the completion
    // event posted with 0 and the transaction released (freed when nobody
    // else holds it).
    int enQueue(OutboundTransAction* t);

    // Where the peer listens: hosts tried in order on `port`, and the Unix
    // socket tried first when not empty. A connection kept open to a former
    // target is closed before the next delivery. A `label` that is not empty
    // names the new target in the log lines from then on.
    void setTarget(const std::vector<string>& hosts, int port, const string& unix_path,
                   const string& label = string());
    int port();
    void setRetryDelay(int ms);
    int retryDelay();
    void setTimeout(int ms);
    int timeout();
    // Queued transactions beyond `n` are refused.
    void setCapacity(int n);
    int length();

    // Takes `t` off the queue without sending it, unless its delivery is
    // under way (it then ends as that delivery ends). The withdrawal is
    // logged and `t` leaves the queue as a given-up transaction. Answers
    // true when `t` was withdrawn.
    bool withdraw(OutboundTransAction* t);

    // Waits for the delivery under way (if any) to end, cancels a pending
    // retry delay, then gives up every transaction still queued (purge(),
    // logged) and closes the connection. Later transactions are refused.
    void shutdown();

    QueueKind kind() const { return kind_; }
    Machine* machine() const { return machine_; }
    // The target's name in the log lines.
    string target();

private:
    struct Entry {
        OutboundTransAction* transaction;
        int attempts;  // deliveries tried so far
    };

    // Where the queue stands with the pool, under lock_: IDLE holds no
    // worker and waits for nothing; READY is on the pool's ready list;
    // SERVING runs on a worker; RETRY_WAIT waits for its retry timer.
    enum class Turn { IDLE, READY, SERVING, RETRY_WAIT };
    struct RetryTimer;

    // A worker's turn: delivers in order until the queue is empty, a
    // failure makes it wait, or the queue shuts down.
    void serveTurn() override;
    // The next transaction to deliver; false, the turn ended, when the
    // queue is empty or shutting down.
    bool nextTransaction(Entry& next);
    bool deliver(OutboundTransAction* t);
    bool sendOnConnection(OutboundTransAction* t);
    bool ensureConnection(const string& origin);
    FileDesc* connectToPeer(int timeout_ms, const string& origin);
    CredentialReceiver receiver() const;
    void closeConnection();
    // False when the failure ended the turn.
    bool afterFailure(OutboundTransAction* t, int attempts);
    // Arms the retry timer; false when the turn ended, true when the
    // delivery goes on at once (the delay passed or the target changed).
    bool waitRetryDelay(int delay_ms);
    // The retry timer rang (the timer thread, the timers' lock held).
    void retryDelayPassed();
    // Puts the queue on the pool's ready list; false when the pool has no
    // worker. Called holding lock_.
    bool scheduleLocked();
    // The worker lets go of the queue: its last touch of it. Called holding
    // lock_, which the caller then releases.
    void endTurnLocked(Turn next);
    void leave(OutboundTransAction* t, int delivered);
    void giveUp(OutboundTransAction* t, const char* why);

    const QueueKind kind_;
    Machine* machine_;
    DeliveryPool& pool_;
    string target_;  // under lock_

    Mutex lock_;
    Condition changed_;   // a turn ended; shutdown or a new target (for a wait without a timer)
    std::deque<Entry> queue_;
    std::vector<string> hosts_;
    string connected_host_;   // the host of the open TCP connection (the serving worker only)
    string connected_origin_; // the origin the open connection was made as (the serving worker only)
    int port_ = 0;
    string unix_path_;
    int retry_delay_ms_ = DEFAULT_RETRY_DELAY_MS;
    int timeout_ms_ = DEFAULT_TIMEOUT_MS;
    int capacity_ = DEFAULT_CAPACITY;
    Turn turn_ = Turn::IDLE;
    bool retry_rang_ = false;  // the last arming of the retry timer rang
    bool stopping_ = false;
    bool stopped_ = false;

    // The serving worker's own (shutdown's once no worker serves): one turn
    // hands them to the next through lock_.
    FileDesc* connection_ = nullptr;
    ConnectionStream* stream_ = nullptr;
    bool connection_identified_ = false;
    bool connect_failing_ = false;
    bool target_changed_ = false;  // under lock_
    // The transaction being delivered, under lock_; null between deliveries.
    OutboundTransAction* in_delivery_ = nullptr;
    // Armed and cancelled by the serving worker and by shutdown, never under lock_.
    std::unique_ptr<RetryTimer> retry_;
};

// The queue of `kind` for `machine`, made (with its target from the
// cluster configuration) on first use; it lives until
// shutdown_machine_queues. Null for a null machine or for CM_QUEUE.
MachineQueue* machine_queue(Machine* machine, MachineQueue::QueueKind kind);
// The queue to the central manager of `cluster`, made on first use.
MachineQueue* cluster_cm_queue(CvMCluster* cluster);
// Shuts every queue made by the two above down and frees it.
void shutdown_machine_queues();

// A stream connection to the Unix socket at `path` or to `host`:`port`,
// made within `timeout_ms`; null with errno set when none could be made.
// The queues connect through these, and so do the commands. A TCP
// connection looks `host` up in the cluster's hosts file first, then in the
// system's resolver, and goes out from `source` when it is given.
FileDesc* connect_unix(const string& path, int timeout_ms);
FileDesc* connect_tcp(const string& host, int port, int timeout_ms, const in_addr* source = nullptr);

#endif
