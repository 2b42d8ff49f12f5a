#ifndef CV_CONFIG_MACHINEQUEUE_H
#define CV_CONFIG_MACHINEQUEUE_H

#include <netinet/in.h>

#include <deque>
#include <vector>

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
// central manager of another cluster), delivered in order by the queue's
// own thread, which starts with the first transaction queued.
//
// The queue holds one reference on every transaction in it. A delivery
// connects (a Unix-domain socket when the peer is on this machine and has
// one, TCP otherwise), or reuses the connection the last delivery left
// open, writes the transaction header and runs the transaction on the
// stream; connecting and every transfer are bounded by timeout(). A local
// queue has no peer: its transactions run on the delivery thread with no
// stream. After a failed delivery the transaction's reInit decides: RETRY
// moves it to the back of the queue and the thread waits retryDelay() before
// the next delivery; DEQUEUE drops it; REMOVE cancels it, then drops it. A
// transaction leaves the queue by dequeued(), its completion event, and the
// release of the queue's reference, in that order; every one given up is
// logged with its command and the target.
class MachineQueue {
public:
    enum QueueKind { SCHEDD_QUEUE = 0, STARTD_QUEUE, MASTER_QUEUE, LOCAL_QUEUE, CM_QUEUE };

    static constexpr int DEFAULT_CAPACITY = 100000;
    static constexpr int DEFAULT_RETRY_DELAY_MS = 10 * 1000;
    static constexpr int DEFAULT_TIMEOUT_MS = 60 * 1000;

    // `machine` (may be null) is referenced for the queue's life and counts
    // the queue's connections and transactions; `target` names the peer in
    // log lines ("schedd on host").
    MachineQueue(QueueKind kind, Machine* machine, const string& target);
    // Shuts the queue down first.
    ~MachineQueue();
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

    // Stops the delivery thread after its current delivery, then gives up
    // every transaction still queued (purge(), logged). Later transactions
    // are refused.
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

    static void deliveryThread(void* self);
    void deliverAll();
    // Waits for a transaction to deliver; false at shut-down.
    bool nextTransaction(Entry& next);
    bool deliver(OutboundTransAction* t);
    bool sendOnConnection(OutboundTransAction* t);
    bool ensureConnection(const string& origin);
    FileDesc* connectToPeer(int timeout_ms, const string& origin);
    CredentialReceiver receiver() const;
    void closeConnection();
    void afterFailure(OutboundTransAction* t, int attempts);
    void waitRetryDelay(int delay_ms);
    void leave(OutboundTransAction* t, int delivered);
    void giveUp(OutboundTransAction* t, const char* why);
    bool startThreadLocked();

    const QueueKind kind_;
    Machine* machine_;
    string target_;  // under lock_

    Mutex lock_;
    Condition changed_;
    std::deque<Entry> queue_;
    std::vector<string> hosts_;
    string connected_host_;   // the host of the open TCP connection (delivery thread only)
    string connected_origin_; // the origin the open connection was made as (delivery thread only)
    int port_ = 0;
    string unix_path_;
    int retry_delay_ms_ = DEFAULT_RETRY_DELAY_MS;
    int timeout_ms_ = DEFAULT_TIMEOUT_MS;
    int capacity_ = DEFAULT_CAPACITY;
    bool thread_running_ = false;
    bool stopping_ = false;
    bool stopped_ = false;

    // The delivery thread's own.
    FileDesc* connection_ = nullptr;
    ConnectionStream* stream_ = nullptr;
    bool connection_identified_ = false;
    bool connect_failing_ = false;
    bool target_changed_ = false;  // under lock_
    // The transaction being delivered, under lock_; null between deliveries.
    OutboundTransAction* in_delivery_ = nullptr;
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
