// The count of a server's live connections and the caps on it. A peer that
// opens connections and sends nothing costs a thread and a descriptor each;
// the caps keep that below what the process has, and per peer, so that one
// peer cannot take every slot. Until a connection authenticated, its
// address is all that is known of it; so connections that have not are
// capped apart from those of users and of daemons, and give their slots up
// to newer ones, so that nobody without a credential can shut anyone out. Closing shuts the sockets down without
// closing them: the descriptors stay the connections' own until they leave.
#include "fwork/ConnectionRegistry.h"

#include <netdb.h>
#include <sys/socket.h>

#include <iterator>

#include "util/FileDesc.h"

ConnectionLimits& connection_limits() {
    static ConnectionLimits limits;
    return limits;
}

void load_connection_limits(int total, int per_peer) {
    ConnectionLimits& limits = connection_limits();
    limits.max_connections = total > 0 ? total : ConnectionLimits::DEFAULT_MAX_CONNECTIONS;
    limits.max_per_peer = per_peer > 0 ? per_peer : ConnectionLimits::DEFAULT_MAX_PER_PEER;
}

string connection_peer_key(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return string("unknown peer");
    string key;
    if (address.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return string("local user unknown");
        key.sprintf("local user %u", static_cast<unsigned int>(cred.uid));
        return key;
    }
    char text[NI_MAXHOST] = "unknown peer";
    getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    return string(text);
}

namespace {

std::string key_of(const string& peer) { return std::string(peer.data(), static_cast<size_t>(peer.length())); }

const char* pool_name(ConnectionRegistry::Pool pool) {
    switch (pool) {
        case ConnectionRegistry::USERS: return "users'";
        case ConnectionRegistry::DAEMONS: return "daemons'";
        default: return "unauthenticated";
    }
}

}  // namespace

bool ConnectionRegistry::admit(FileDesc* fd, const string& peer, const ConnectionLimits& limits, string& why,
                               string& displaced) {
    const std::string key = key_of(peer);
    mtx_.lock();
    const int shut_down = static_cast<int>(live_.size() - counted_.size());
    bool admitted = false;
    if (closing_) {
        why = "the daemon is shutting down";
    } else if (shut_down >= limits.max_connections) {
        why.sprintf("%d connections shut down to make room have not ended yet", shut_down);
    } else {
        PoolCount& pool = pools_[UNAUTHENTICATED];
        auto mine = pool.by_peer.find(key);
        std::string gone;
        if (mine != pool.by_peer.end() && static_cast<int>(mine->second.size()) >= limits.max_per_peer)
            gone = displace_oldest(&key);
        else if (static_cast<int>(pool.order.size()) >= limits.max_connections)
            gone = displace_oldest(nullptr);
        displaced = gone.c_str();
        count(fd, UNAUTHENTICATED, key);
        live_.insert(fd);
        admitted = true;
    }
    mtx_.unlock();
    return admitted;
}

bool ConnectionRegistry::authenticated(FileDesc* fd, bool daemon, const ConnectionLimits& limits, string& why) {
    const Pool to = daemon ? DAEMONS : USERS;
    mtx_.lock();
    auto found = counted_.find(fd);
    bool moved = false;
    if (found == counted_.end() || found->second.pool != UNAUTHENTICATED) {
        why = "the connection was shut down to make room";
    } else if (!at_cap(to, found->second.peer, limits, why)) {
        const std::string peer = found->second.peer;
        uncount(fd);
        count(fd, to, peer);
        moved = true;
    }
    mtx_.unlock();
    return moved;
}

// Called holding mtx_.
bool ConnectionRegistry::at_cap(Pool pool, const std::string& peer, const ConnectionLimits& limits, string& why) const {
    const PoolCount& counts = pools_[pool];
    const int in_all = static_cast<int>(counts.order.size());
    auto mine = counts.by_peer.find(peer);
    const int from_peer = mine == counts.by_peer.end() ? 0 : static_cast<int>(mine->second.size());
    if (in_all >= limits.max_connections) {
        why.sprintf("%d %s connections are open, the most the daemon serves", in_all, pool_name(pool));
        return true;
    }
    if (from_peer >= limits.max_per_peer) {
        why.sprintf("%d %s connections from this peer are open, the most one peer may have", from_peer,
                    pool_name(pool));
        return true;
    }
    return false;
}

// Called holding mtx_.
void ConnectionRegistry::count(FileDesc* fd, Pool pool, const std::string& peer) {
    PoolCount& counts = pools_[pool];
    Queue& of_peer = counts.by_peer[peer];
    counts.order.push_back(fd);
    of_peer.push_back(fd);
    counted_[fd] = Counted{pool, peer, std::prev(counts.order.end()), std::prev(of_peer.end())};
}

// Called holding mtx_.
void ConnectionRegistry::uncount(FileDesc* fd) {
    auto found = counted_.find(fd);
    if (found == counted_.end()) return;
    PoolCount& counts = pools_[found->second.pool];
    counts.order.erase(found->second.in_pool);
    auto of_peer = counts.by_peer.find(found->second.peer);
    of_peer->second.erase(found->second.in_peer);
    if (of_peer->second.empty()) counts.by_peer.erase(of_peer);
    counted_.erase(found);
}

// Called holding mtx_. The connection stays live until its thread leaves;
// shutting its socket down ends its wait for a header at once.
std::string ConnectionRegistry::displace_oldest(const std::string* peer) {
    PoolCount& counts = pools_[UNAUTHENTICATED];
    const Queue& queue = peer ? counts.by_peer[*peer] : counts.order;
    if (queue.empty()) return std::string();
    FileDesc* oldest = queue.front();
    std::string whose = counted_[oldest].peer;
    if (oldest->fd() >= 0) ::shutdown(oldest->fd(), SHUT_RDWR);
    uncount(oldest);
    return whose;
}

void ConnectionRegistry::leave(FileDesc* fd) {
    mtx_.lock();
    uncount(fd);
    live_.erase(fd);
    left_.broadcast();
    mtx_.unlock();
}

void ConnectionRegistry::close_all() {
    mtx_.lock();
    closing_ = true;
    for (FileDesc* fd : live_)
        if (fd->fd() >= 0) ::shutdown(fd->fd(), SHUT_RDWR);
    mtx_.unlock();
}

void ConnectionRegistry::wait_empty() {
    mtx_.lock();
    while (!live_.empty()) left_.wait(mtx_);
    mtx_.unlock();
}

int ConnectionRegistry::live() {
    mtx_.lock();
    const int n = static_cast<int>(live_.size());
    mtx_.unlock();
    return n;
}

int ConnectionRegistry::live_from(const string& peer, Pool pool) {
    const std::string key = key_of(peer);
    mtx_.lock();
    const PoolCount& counts = pools_[pool];
    auto found = counts.by_peer.find(key);
    const int n = found == counts.by_peer.end() ? 0 : static_cast<int>(found->second.size());
    mtx_.unlock();
    return n;
}
