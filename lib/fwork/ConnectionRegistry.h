#ifndef CV_FWORK_CONNECTIONREGISTRY_H
#define CV_FWORK_CONNECTIONREGISTRY_H

#include <list>
#include <map>
#include <set>
#include <string>

#include "thread/Condition.h"
#include "util/Mutex.h"
#include "util/string.h"

class FileDesc;

// How many connections a daemon serves at once: in all, and from one peer
// (one address; on the Unix-domain socket, one local user), in each of the
// pools of ConnectionRegistry.
struct ConnectionLimits {
    static constexpr int DEFAULT_MAX_CONNECTIONS = 1024;
    static constexpr int DEFAULT_MAX_PER_PEER = 64;
    int max_connections = DEFAULT_MAX_CONNECTIONS;
    int max_per_peer = DEFAULT_MAX_PER_PEER;
};

// The process-wide limits, taken from the configuration at start-up
// (MAX_CONNECTIONS, MAX_CONNECTIONS_PER_PEER; a value below 1 keeps the
// default) when the process object's first listener starts.
ConnectionLimits& connection_limits();
void load_connection_limits(int max_connections, int max_per_peer);

// The peer a connection counts under: its numeric address, or on a
// Unix-domain socket "local user UID" (the kernel's word for who connected).
string connection_peer_key(int fd);

// The live connections of one server, counted in three pools, each capped
// in all and per peer by the limits: connections that have not
// authenticated yet, connections of users, and connections of the
// cluster's daemons. A connection is admitted unauthenticated before its
// thread starts, moves to the users or the daemons once its first
// transaction proved who sent it, and leaves after its last transfer,
// before its descriptor closes, so the registry can always shut an
// admitted connection's socket down.
//
// An unauthenticated connection holds its slot only until its header
// time-out, or until a newer connection needs the slot: when the peer's
// unauthenticated connections (or the pool) are at the cap, the oldest of
// them is shut down to make room. So silent connections cannot keep a
// daemon from being heard (it sends its header at once and authenticates),
// and what users hold once authenticated is their own pool.
class ConnectionRegistry {
public:
    enum Pool { UNAUTHENTICATED, USERS, DAEMONS };

    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Counts `fd` under `peer` among the unauthenticated connections,
    // making room as above. Answers false with the reason in `why` once
    // closing, or while as many connections shut down to make room have
    // not left yet as the total cap. `displaced` receives the peer whose
    // connection was shut down, if one was.
    bool admit(FileDesc* fd, const string& peer, const ConnectionLimits& limits, string& why, string& displaced);
    // Moves an unauthenticated `fd` to the pool of users or of daemons;
    // false with the reason in `why` when that pool is at a cap (the
    // connection is then to end), or when it was shut down meanwhile.
    bool authenticated(FileDesc* fd, bool daemon, const ConnectionLimits& limits, string& why);
    void leave(FileDesc* fd);
    // Shuts every admitted connection's socket down (its waits end at once)
    // and refuses further admissions.
    void close_all();
    // Waits until every admitted connection has left.
    void wait_empty();
    int live();
    // Connections from `peer` counted in `pool`.
    int live_from(const string& peer, Pool pool = UNAUTHENTICATED);

private:
    // Each pool's connections by peer, oldest first.
    using Queue = std::list<FileDesc*>;
    struct Counted {
        Pool pool;
        std::string peer;
        Queue::iterator in_pool;  // in the pool's order of admission
        Queue::iterator in_peer;  // in the peer's own
    };
    struct PoolCount {
        Queue order;
        std::map<std::string, Queue> by_peer;
    };

    void count(FileDesc* fd, Pool pool, const std::string& peer);
    void uncount(FileDesc* fd);
    // Shuts the oldest unauthenticated connection down, of `peer` or of
    // the pool when `peer` is null, and stops counting it.
    std::string displace_oldest(const std::string* peer);
    bool at_cap(Pool pool, const std::string& peer, const ConnectionLimits& limits, string& why) const;

    Mutex mtx_;
    Condition left_;
    std::set<FileDesc*> live_;
    std::map<FileDesc*, Counted> counted_;
    PoolCount pools_[3];
    bool closing_ = false;
};

#endif
