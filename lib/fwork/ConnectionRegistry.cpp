// The count of a server's live connections and the caps on it. A peer that
// opens connections and sends nothing costs a thread and a descriptor each;
// the caps keep that below what the process has, and per peer, so that one
// peer cannot take every slot. Closing shuts the sockets down without
// closing them: the descriptors stay the connections' own until they leave.
#include "fwork/ConnectionRegistry.h"

#include <netdb.h>
#include <sys/socket.h>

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

bool ConnectionRegistry::admit(FileDesc* fd, const string& peer, const ConnectionLimits& limits, string& why) {
    const std::string key(peer.data(), static_cast<size_t>(peer.length()));
    mtx_.lock();
    int& from_peer = per_peer_[key];
    bool admitted = false;
    if (closing_)
        why = "the daemon is shutting down";
    else if (static_cast<int>(live_.size()) >= limits.max_connections)
        why.sprintf("%d connections are open, the most the daemon serves", static_cast<int>(live_.size()));
    else if (from_peer >= limits.max_per_peer)
        why.sprintf("%d connections from this peer are open, the most one peer may have", from_peer);
    else
        admitted = true;
    if (admitted) {
        ++from_peer;
        live_.insert(fd);
    } else if (from_peer == 0) {
        per_peer_.erase(key);
    }
    mtx_.unlock();
    return admitted;
}

void ConnectionRegistry::leave(FileDesc* fd, const string& peer) {
    const std::string key(peer.data(), static_cast<size_t>(peer.length()));
    mtx_.lock();
    if (live_.erase(fd) > 0) {
        auto found = per_peer_.find(key);
        if (found != per_peer_.end() && --found->second <= 0) per_peer_.erase(found);
    }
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

int ConnectionRegistry::live_from(const string& peer) {
    const std::string key(peer.data(), static_cast<size_t>(peer.length()));
    mtx_.lock();
    auto found = per_peer_.find(key);
    const int n = found == per_peer_.end() ? 0 : found->second;
    mtx_.unlock();
    return n;
}
