#ifndef CV_CONFIG_DELIVERYPOOL_H
#define CV_CONFIG_DELIVERYPOOL_H

#include <deque>

#include "thread/Condition.h"
#include "util/Mutex.h"

// A bounded set of library threads lent, one turn at a time, to clients
// that have work: the outbound queues (MachineQueue.h). A client is put on
// the ready list with schedule(); a free worker takes it off and runs its
// serveTurn(), holding the configuration lock shared for that turn and
// nothing else; idle, a worker holds nothing. The pool never runs a client
// on two workers at once: a client is on the ready list at most once, and
// only the client schedules itself again (after or during its turn, never
// while it is listed). Workers are started as the ready list needs them, up
// to the pool's most; the kept ones live until the pool is destroyed, the
// ones beyond them end once they have been idle for IDLE_END_MS.
//
// The process's pool keeps a few workers while idle and runs up to 256 at
// once: enough that start orders to many machines are in flight together,
// and that a delivery blocked on a stalled peer (a connect or an answer
// that waits out its time-out) holds its own worker while the deliveries
// to the healthy peers go on, unless that many peers stall at once. A
// burst's extra workers end once it is over, so a daemon that talks to
// thousands of machines holds no thread per machine.

class DeliveryPool {
public:
    // Work served one turn at a time.
    class Client {
    public:
        virtual ~Client() = default;
        // Runs on a worker. From its last touch of its own state on, the
        // client may be gone: the worker does not touch it after the call.
        virtual void serveTurn() = 0;
    };

    // The workers the process's pool keeps while idle: enough for the
    // queues that deliver at one time in a quiet moment; a queue that waits
    // out a retry delay or has nothing to send holds none.
    static constexpr int SHARED_KEPT_WORKERS = 32;
    // The most workers the process's pool runs at once.
    static constexpr int SHARED_MOST_WORKERS = 256;
    // How long a worker beyond the kept ones waits for work before it ends.
    static constexpr int IDLE_END_MS = 5 * 1000;

    // A pool of at most `workers`, all kept: at least one (a smaller number
    // is refused with an error line and one worker is allowed).
    explicit DeliveryPool(int workers);
    // A pool of at most `most` workers that keeps `kept` of them while idle
    // (at least one; at most `most`).
    DeliveryPool(int most, int kept);
    // Every client must be off the ready list and out of its turn; waits
    // until every worker has ended.
    ~DeliveryPool();
    DeliveryPool(const DeliveryPool&) = delete;
    DeliveryPool& operator=(const DeliveryPool&) = delete;

    // The process's pool, made on first use and never destroyed (its
    // workers are detached library threads).
    static DeliveryPool& shared();

    // Puts `client` at the back of the ready list, starting a worker when
    // every running one is busy and the size allows. False (nothing listed)
    // when the pool has no worker and none could be started.
    bool schedule(Client* client);
    // Takes `client` off the ready list; false when it is not listed (a
    // worker has taken it for its turn, or it was never scheduled).
    bool withdraw(Client* client);

    // The most workers the pool runs at once.
    int size() const { return size_; }
    // The workers running now.
    int workers();

private:
    static void worker(void* pool);
    void serve();
    // Waits for a ready client or the stop; false when this worker is one
    // beyond the kept ones and has been idle for IDLE_END_MS.
    bool awaitWorkLocked();
    static void serveHeld(Client* client);
    bool startWorkerLocked();

    const int size_;
    const int kept_;
    Mutex mtx_;
    Condition changed_;   // a client became ready, stop asked, or a worker ended
    std::deque<Client*> ready_;
    bool stopping_ = false;
    int live_ = 0;   // workers running serve()
    int idle_ = 0;   // workers waiting for a ready client
};

#endif
