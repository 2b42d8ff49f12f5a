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
// to the pool's size, and live until the pool is destroyed.
//
// The pool's lock is taken last: schedule() and withdraw() may be called
// holding a client's lock, or the timers' lock (a retry delay that ended);
// serveTurn() runs with the pool's lock released.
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

    // The size of the process's pool: enough workers for the queues that
    // deliver at one time; a queue that waits out a retry delay or has
    // nothing to send holds none.
    static constexpr int SHARED_WORKERS = 32;

    // A pool of at least one worker: a smaller size is refused with an
    // error line and one worker is allowed.
    explicit DeliveryPool(int workers);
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

    int size() const { return size_; }
    // The workers started so far.
    int workers();

private:
    static void worker(void* pool);
    void serve();
    static void serveHeld(Client* client);
    bool startWorkerLocked();

    const int size_;
    Mutex mtx_;
    Condition changed_;   // a client became ready, stop asked, or a worker ended
    std::deque<Client*> ready_;
    bool stopping_ = false;
    int live_ = 0;   // workers running serve()
    int idle_ = 0;   // workers waiting for a ready client
};

#endif
