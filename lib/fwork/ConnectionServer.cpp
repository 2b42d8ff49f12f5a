/*
 * Serves one accepted connection on the calling thread, transaction by transaction.
 * next_transaction waits for a record, decodes and authenticates its header and asks the
 * authoriser about the command; the command table then runs it on the same stream. The sending
 * machine is resolved once, after the first header that authenticates, and kept for the later
 * ones. Meanwhile a thread-local pointer gives code run on this thread access to the peer.
 */
#include "fwork/ConnectionServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <memory>

#include "config/ConfigKeywords.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/PeerProtocolVersion.h"
#include "fwork/TransactionHeader.h"
#include "security/ConnectionAuthenticator.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// Points into the Connection on serve's stack, so it must be cleared before that object goes.
thread_local const ConnectionPeer* current_peer = nullptr;

// An IPv4 address, also when it arrives mapped into IPv6.
bool ipv4_of(const sockaddr* a, in_addr& out) {
    if (a->sa_family == AF_INET) {
        out = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
        return true;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            // In ::ffff:a.b.c.d the IPv4 address is the last four of sixteen bytes, already in
            // network order.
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

// The host name is the peer's own claim; it counts only if a forward lookup yields the address the
// connection came from. The lookup may block the thread.
bool host_has_address(const string& host, const sockaddr* peer) {
    if (host.length() == 0) return false;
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
    // The reference is taken before the lock is released, so the entry cannot be dropped between
    // being found and being held.
    if (found) found->get_ref(__PRETTY_FUNCTION__);
    Machine::MachineSync.v();
    return found;
}

// Publishes the connection's peer to the thread for the connection's life.
class PeerScope {
public:
    explicit PeerScope(ConnectionPeer& peer) : peer_(peer) { current_peer = &peer_; }
    ~PeerScope() {
        // The thread's pointers to the peer and its machine are cleared before the reference is
        // given back, since the machine may be gone after that. The machine is null if no header
        // was accepted.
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
    // The authoriser's callback reads peer_.configured when called, because learn_peer sets it
    // only after construction. It captures this, so the object must stay in place.
    Connection(FileDesc* fd, const SecuritySettings& settings, int timeout_ms)
        : fd_(fd), stream_(fd), authenticator_(fd->fd(), settings),
          authoriser_(settings, [this](const PeerOrigin&) { return peer_.configured; }) {
        stream_.set_timeout(timeout_ms);
        peer_.authoriser = &authoriser_;
        peer_.origin.address_length = sizeof peer_.origin.address;
        // A length of 0 marks the address as unknown; resolve_peer_machine checks it before
        // looking at the address.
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
    string describe() const {
        return peer_origin_text(peer_.origin.address, peer_.origin.address_length, peer_.origin.host);
    }

    FileDesc* fd_;
    ConnectionStream stream_;
    ConnectionAuthenticator authenticator_;
    ConnectionPeer peer_;
    PeerAuthoriser authoriser_;
};

// A peer that closed between records (0) ends the connection without a message; only a negative
// answer is logged.
bool Connection::wait_for_header() {
    const int ready = stream_.wait_for_record();
    if (ready > 0) return true;
    if (ready < 0)
        dprintfx(D_ALWAYS, "%s: no transaction from %s within %d ms, fd = %d; the connection is closed\n",
                 dprintf_command(), describe().data(), stream_.timeout(), fd_->fd());
    return false;
}

// Must run once per connection: the machine comes with a reference that PeerScope releases, and a
// second call would overwrite it unreleased.
void Connection::learn_peer(const TransactionHeader& header) {
    peer_.origin.identity = authenticator_.identity();
    peer_.origin.host = header.host;
    peer_.machine = resolve_peer_machine(peer_.origin.address, peer_.origin.address_length, header.host,
                                         peer_.configured);
    Thread::getThread()->setRemoteMachine(peer_.machine);
}

// The order matters: nothing is learned from a header before it authenticates, and may_send comes
// last because it needs the origin and the configured flag. Every header is authenticated, not
// just the first.
bool Connection::next_transaction(unsigned int& code) {
    if (!wait_for_header()) return false;
    stream_.decode();
    TransactionHeader header;
    if (!header.decode(stream_)) return false;
    string refusal;
    if (!authenticator_.authenticate(header, refusal)) return false;
    // A resolved machine is never null, so null means the peer is not learned yet. A later header
    // naming another host changes nothing here.
    if (!peer_.machine) learn_peer(header);
    peer_.machine->setLastKnownVersion(header.protocol_version);
    cv_set_peer_protocol_version(header.protocol_version);
    code = route_command(header.route);
    return authoriser_.may_send(peer_.origin, code, refusal);
}

}  // namespace

const ConnectionPeer* cv_connection_peer() { return current_peer; }

Machine* resolve_peer_machine(const sockaddr_storage& address, socklen_t length, const string& host,
                              bool& configured) {
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    string name;
    if (length > 0 && is_this_host(peer))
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

ConnectionServer::ConnectionServer(const CommandTable& table, const SecuritySettings& settings, void* data)
    : table_(table), settings_(settings), data_(data) {}

void ConnectionServer::serve(FileDesc* fd) const {
    // Locals are destroyed in reverse order: the scope releases the machine, then the connection's
    // stream goes, and the descriptor it uses is deleted last. Reordering these lines would leave
    // dangling pointers.
    std::unique_ptr<FileDesc> owned(fd);
    Connection connection(fd, settings_, timeout_ms_);
    PeerScope scope(connection.peer());
    unsigned int code = 0;
    while (connection.next_transaction(code) &&
           table_.run(code, connection.stream(), connection.peer().machine, data_)) {
    }
}
