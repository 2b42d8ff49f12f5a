#include "process/ConnectionServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/OfficialHostname.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "process/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "sdo/PeerProtocolVersion.h"
#include "fwork/TransactionHeader.h"
#include "security/ConnectionAuthenticator.h"
#include "thread/ServiceGroup.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"
#include "util/HostsFile.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

thread_local const ConnectionPeer* current_peer = nullptr;

// Where a connection of the registry moves once it authenticated.
struct ConnectionPools {
    ConnectionRegistry& registry;
    const ConnectionLimits& limits;
};

// An IPv4 address, also when it arrives mapped into IPv6.
bool ipv4_of(const sockaddr* a, in_addr& out) {
    if (a->sa_family == AF_INET) {
        out = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&out, v6.s6_addr + 12, sizeof out);
            return true;
        }
    }
    return false;
}

bool same_host_address(const sockaddr* a, const sockaddr* b) {
    in_addr a4, b4;
    if (ipv4_of(a, a4) && ipv4_of(b, b4)) return a4.s_addr == b4.s_addr;
    if (a->sa_family != AF_INET6 || b->sa_family != AF_INET6) return false;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

bool is_this_host(const sockaddr* a) {
    if (a->sa_family == AF_UNIX) return true;
    in_addr v4;
    if (ipv4_of(a, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
    return a->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
}

// The address the cluster's hosts file lists `peer` under, when it names
// `host` there.
bool hosts_file_names_peer(const string& host, const sockaddr* peer) {
    in_addr listed, v4;
    return host.length() > 0 && ipv4_of(peer, v4) && hosts_file_address(host.data(), listed) &&
           listed.s_addr == v4.s_addr;
}

bool host_has_address(const string& host, const sockaddr* peer) {
    if (host.length() == 0) return false;
    if (hosts_file_names_peer(host, peer)) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.data(), nullptr, &hints, &found) != 0) return false;
    bool match = false;
    for (addrinfo* ai = found; ai && !match; ai = ai->ai_next) match = same_host_address(ai->ai_addr, peer);
    freeaddrinfo(found);
    return match;
}

string numeric_address(const sockaddr_storage& address, socklen_t length) {
    char text[NI_MAXHOST] = "unknown";
    if (address.ss_family == AF_UNIX) return string("local");
    getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    return string(text);
}

// The listed machine `name` names, exactly or as short and full name, with
// a reference; null when the table has none.
Machine* find_listed_machine(const string& name) {
    if (Machine* m = Machine::find_machine(name.data())) return m;
    Machine* found = nullptr;
    Machine::MachineSync.pr();
    BT_Path::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m && !found; m = Machine::machineNamePath.next(cursor))
        if (Machine::nameCompare(m->name.data(), name.data()) == 0) found = m;
    if (found) found->get_ref(__PRETTY_FUNCTION__);
    Machine::MachineSync.v();
    return found;
}

// Publishes the connection's peer to the thread for the connection's life.
class PeerScope {
public:
    explicit PeerScope(ConnectionPeer& peer) : peer_(peer) { current_peer = &peer_; }
    ~PeerScope() {
        current_peer = nullptr;
        Thread::getThread()->setRemoteMachine(nullptr);
        cv_set_peer_protocol_version(CV_NO_PEER_VERSION);
        if (peer_.machine) peer_.machine->rel_ref(__PRETTY_FUNCTION__);
    }
    PeerScope(const PeerScope&) = delete;
    PeerScope& operator=(const PeerScope&) = delete;

private:
    ConnectionPeer& peer_;
};

// One connection's state while the server reads its transactions.
class Connection {
public:
    // `pools` (null for a connection served outside the registry) is told
    // once the first transaction proved who the peer is.
    Connection(FileDesc* fd, const string& peer_key, const SecuritySettings& settings, int timeout_ms,
               PeerLogLimiter& refusal_log, ConnectionPools* pools)
        : fd_(fd), peer_key_(peer_key), stream_(fd), authenticator_(fd->fd(), settings),
          authoriser_(settings, [this](const PeerOrigin&) { return peer_.configured; }), refusal_log_(refusal_log),
          timeout_ms_(timeout_ms), pools_(pools) {
        stream_.set_timeout(std::min(timeout_ms, ConnectionServer::HEADER_TIMEOUT_MS));
        peer_.authoriser = &authoriser_;
        peer_.origin.address_length = sizeof peer_.origin.address;
        if (getpeername(fd->fd(), reinterpret_cast<sockaddr*>(&peer_.origin.address), &peer_.origin.address_length) != 0)
            peer_.origin.address_length = 0;
    }

    // Reads and checks the next transaction's header; false ends the
    // connection. `code` receives the command code.
    bool next_transaction(unsigned int& code);

    ConnectionStream& stream() { return stream_; }
    ConnectionPeer& peer() { return peer_; }

private:
    bool wait_for_header();
    void learn_peer(const TransactionHeader& header);
    bool refuse_unauthenticated(const TransactionHeader& header, const string& refusal);
    bool enter_pool();
    string describe() const {
        return peer_origin_text(peer_.origin.address, peer_.origin.address_length, peer_.origin.host);
    }

    FileDesc* fd_;
    string peer_key_;   // the connection's address, as the caps count it
    ConnectionStream stream_;
    ConnectionAuthenticator authenticator_;
    ConnectionPeer peer_;
    PeerAuthoriser authoriser_;
    PeerLogLimiter& refusal_log_;
    const int timeout_ms_;
    ConnectionPools* pools_;
};

bool Connection::wait_for_header() {
    const int ready = stream_.wait_for_record();
    if (ready > 0) return true;
    if (ready < 0) {
        // A crowd of silent connections ends all at once: one line per peer
        // and interval.
        string line;
        line.sprintf("%s: no transaction from %s within %d ms, fd = %d; the connection is closed", dprintf_command(),
                     describe().data(), stream_.timeout(), fd_->fd());
        refusal_log_.log(peer_key_ + " silent", line);
    }
    return false;
}

void Connection::learn_peer(const TransactionHeader& header) {
    peer_.origin.identity = authenticator_.identity();
    peer_.origin.host = header.host;
    peer_.machine = resolve_peer_machine(peer_.origin.address, peer_.origin.address_length, header.host,
                                         peer_.configured);
    Thread::getThread()->setRemoteMachine(peer_.machine);
}

// The line names the connection's address; the header's host name is only
// what the peer claims.
bool Connection::refuse_unauthenticated(const TransactionHeader& header, const string& refusal) {
    string line;
    line.sprintf("%s: %s from %s (claims to be \"%s\"), fd = %d", refusal.data(),
                 transaction_name(route_command(header.route)), peer_key_.data(), peer_text(header.host).data(),
                 fd_->fd());
    refusal_log_.log(peer_key_, line);
    return false;
}

// The first header came in time and proved the peer: the connection now
// counts among the users' or the daemons' and waits as long as they may.
bool Connection::enter_pool() {
    stream_.set_timeout(timeout_ms_);
    if (!pools_) return true;
    string why;
    if (pools_->registry.authenticated(fd_, authoriser_.is_daemon(peer_.origin), pools_->limits, why)) return true;
    string line;
    line.sprintf("%s: a connection from %s was closed: %s", dprintf_command(), describe().data(), why.data());
    refusal_log_.log(peer_key_ + " authenticated", line);
    return false;
}

bool Connection::next_transaction(unsigned int& code) {
    if (!wait_for_header()) return false;
    stream_.decode();
    TransactionHeader header;
    if (!header.decode(stream_)) return false;
    string refusal;
    if (!authenticator_.authenticate(header, refusal)) return refuse_unauthenticated(header, refusal);
    if (!peer_.machine) {
        learn_peer(header);
        if (!enter_pool()) return false;
    }
    peer_.machine->setLastKnownVersion(header.protocol_version);
    cv_set_peer_protocol_version(header.protocol_version);
    code = route_command(header.route);
    return authoriser_.may_send(peer_.origin, code, refusal);
}

}  // namespace

const ConnectionPeer* cv_connection_peer() { return current_peer; }

bool cv_connection_is_daemon() {
    const ConnectionPeer* peer = current_peer;
    return peer && peer->authoriser && peer->configured && peer->authoriser->is_daemon(peer->origin);
}

Machine* resolve_peer_machine(const sockaddr_storage& address, socklen_t length, const string& host,
                              bool& configured) {
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    string name;
    // A loopback address the cluster's hosts file gives to the claimed name
    // is that machine (many machines emulated on one host), not this host.
    if (length > 0 && hosts_file_names_peer(host, peer))
        name = host;
    else if (length > 0 && is_this_host(peer))
        name = official_hostname();
    else if (length > 0 && host_has_address(host, peer))
        name = host;
    Machine* m = name.length() ? find_listed_machine(name) : nullptr;
    configured = m != nullptr;
    if (m) return m;
    m = Machine::allocate();
    m->init(name.length() ? name : numeric_address(address, length));
    m->get_ref(__PRETTY_FUNCTION__);
    return m;
}

ConnectionServer::ConnectionServer(const CommandTable& table, const SecuritySettings& settings, void* data,
                                   ServiceGroup* services)
    : table_(table), settings_(settings), data_(data), limits_(connection_limits()),
      own_services_(services ? nullptr : std::make_unique<ServiceGroup>("connections")),
      services_(services ? services : own_services_.get()) {
    stop_hook_ = services_->addStopHook([this] { registry_.close_all(); });
}

// The group may outlive the server: its hook goes first, then the live
// connections are shut down and waited for.
ConnectionServer::~ConnectionServer() {
    services_->removeStopHook(stop_hook_);
    end_connections();
}

void ConnectionServer::end_connections() {
    registry_.close_all();
    registry_.wait_empty();
}

void ConnectionServer::serve(FileDesc* fd) const {
    std::unique_ptr<FileDesc> owned(fd);
    serve_admitted(fd, connection_peer_key(fd->fd()), false);
}

void ConnectionServer::serve_admitted(FileDesc* fd, const string& peer, bool counted) const {
    ConnectionPools pools{registry_, limits_};
    Connection connection(fd, peer, settings_, timeout_ms_, refusal_log_, counted ? &pools : nullptr);
    PeerScope scope(connection.peer());
    unsigned int code = 0;
    while (connection.next_transaction(code) &&
           table_.run(code, connection.stream(), connection.peer().machine, data_)) {
    }
}

// A refused connection is closed before anything is read from it: the
// peer sees the connection end at once. Lines about the total cap share one
// key, so a crowd of peers still costs one line per interval.
int ConnectionServer::start_connection(FileDesc* fd) const {
    const string peer = connection_peer_key(fd->fd());
    string why;
    string displaced;
    if (!registry_.admit(fd, peer, limits_, why, displaced)) {
        string line;
        line.sprintf("%s: a connection from %s was closed at once: %s", dprintf_command(), peer.data(), why.data());
        turned_away_log_.log(string("every peer"), line);
        delete fd;
        return -1;
    }
    if (displaced.length() > 0) {
        string line;
        line.sprintf("%s: a connection from %s that had not authenticated was closed to make room for a newer one",
                     dprintf_command(), displaced.data());
        turned_away_log_.log(displaced, line);
    }
    // The connection leaves the registry before its descriptor closes (the
    // registry may shut any admitted one down), and that is its thread's
    // last touch of the server.
    const int rc = services_->start(
        [this, fd, peer] {
            serve_admitted(fd, peer, true);
            registry_.leave(fd);
            delete fd;
        },
        "connection");
    if (rc >= 0) return rc;
    registry_.leave(fd);
    delete fd;
    return -1;
}
