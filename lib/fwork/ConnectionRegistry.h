#ifndef CV_FWORK_CONNECTIONREGISTRY_H
#define CV_FWORK_CONNECTIONREGISTRY_H

#include <map>
#include <set>
#include <string>

#include "thread/Condition.h"
#include "thread/Mutex.h"
#include "util/string.h"

class FileDesc;

// How many connections a daemon serves at once: in all, and from one peer
// (one address; on the Unix-domain socket, one local user).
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

// The live connections of one server, counted in all and per peer. A
// connection is admitted before its thread starts and leaves after its
// last transfer, before its descriptor closes, so the registry can always
// shut an admitted connection's socket down.
class ConnectionRegistry {
public:
    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Counts `fd` under `peer` when `limits` allow one more; otherwise (or
    // once closing) answers false with the reason in `why`.
    bool admit(FileDesc* fd, const string& peer, const ConnectionLimits& limits, string& why);
    void leave(FileDesc* fd, const string& peer);
    // Shuts every admitted connection's socket down (its waits end at once)
    // and refuses further admissions.
    void close_all();
    // Waits until every admitted connection has left.
    void wait_empty();
    int live();
    int live_from(const string& peer);

private:
    Mutex mtx_;
    Condition left_;
    std::set<FileDesc*> live_;
    std::map<std::string, int> per_peer_;
    bool closing_ = false;
};

#endif
