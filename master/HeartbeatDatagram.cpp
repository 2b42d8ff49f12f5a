/*
 * Carries heartbeats between masters as datagrams, with a stream transaction as the fallback. On
 * the sending side one thread owns a whole batch, tries its hosts in order and queues a stream
 * heartbeat for a host whose datagram failed. On the receiving side start() binds the port and
 * launches loop(), which polls and hands a readable datagram to receiveOne(); there the header is
 * decoded, the sender resolved and the handler called. stop() and loop() meet through stopping_,
 * running_ and the condition variable, so the socket is closed only once the loop has ended.
 */
#include "HeartbeatDatagram.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/HostsFile.h"
#include "util/OfficialHostname.h"
#include "util/Printer.h"
#include "thread/Thread.h"
#include "process/ConnectionServer.h"
#include "process/CvNetProcess.h"
#include "sdo/CvStream.h"
#include "sdo/PeerProtocolVersion.h"
#include "fwork/TransactionHeader.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "FailoverCommandOut.h"

namespace {

// How long a sender waits for the report that nothing listens at the port.
constexpr int kRefusalWindowMs = 250;
// How often the listener looks whether it is to end.
constexpr int kListenPollMs = 200;
// The payload of a UDP datagram over IPv4 is at most 65507 bytes, so a receive into a buffer of
// this size cuts nothing off.
constexpr size_t kLargestDatagram = 65536;

bool isHeartbeat(unsigned int code) {
    return code == CMheartbeatCmd || code == RESDheartbeatCmd || code == RegMgrHeartbeatCmd;
}

// Asks hosts_file_address() first and the resolver only when that finds nothing. The hints
// restrict the answer to IPv4, which is what makes the cast to sockaddr_in valid; the first
// address found is taken.
bool addressOf(const std::string& host, int port, sockaddr_in& to) {
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (hosts_file_address(host.c_str(), to.sin_addr)) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    to.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// The heartbeat's one record: the header alone.
bool encodeHeartbeat(AllCommands code, std::string& bytes) {
    // Built only to learn the route word, so that the datagram carries the same one as the stream
    // heartbeat made from the same class; the probe itself is not sent.
    FailoverCommandOut probe(code, FailoverCommandOut::HEARTBEAT);
    CvStream stream(XDR_ENCODE);
    TransactionHeader header;
    header.route = probe.routeFlag();
    header.protocol_version = CV_UNVERSIONED_PEER_VERSION;
    header.host = official_hostname();
    stream.set_route_flag(header.route);
    if (!header.encode(stream) || !stream.endofrecord(TRUE)) return false;
    bytes.assign(stream.memory_data(), stream.memory_size());
    return true;
}

// A connected datagram socket learns of a port nobody listens at (or of an
// unreachable host) from the error its next receive reports.
bool refusedWithin(int fd, int ms) {
    // Silence is the good case: a poll that times out counts as not refused. Each delivered
    // datagram therefore costs its sender the whole window, and a batch of four reachable hosts
    // takes about a second, which is why batches run on their own thread.
    pollfd p{fd, POLLIN | POLLERR, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

struct HeartbeatBatch {
    AllCommands code;
    std::vector<std::string> hosts;
    int port;
};

// The batch thread starts without a hold on the configuration, so the read lock is taken here for
// the lookup and the queueing. The reference from get_machine() is given back even when the
// machine is not a CvMachine.
void resendByStream(AllCommands code, const std::string& host) {
    CvNetProcess::lockConfigRead();
    Machine* m = Machine::get_machine(host.c_str());
    if (auto* machine = dynamic_cast<CvMachine*>(m))
        machine->queueStreamMaster(new FailoverCommandOut(code, FailoverCommandOut::HEARTBEAT));
    if (m) m->rel_ref(__PRETTY_FUNCTION__);
    CvNetProcess::unlockConfig();
}

// Takes over the batch that send_heartbeat_datagrams() allocated and frees it when the last host
// is done.
void sendBatch(void* arg) {
    std::unique_ptr<HeartbeatBatch> batch(static_cast<HeartbeatBatch*>(arg));
    for (const std::string& host : batch->hosts) {
        dprintfx(D_CM, "Sending heartbeat to %s.\n", host.c_str());
        if (deliver_heartbeat_datagram(batch->code, host, batch->port)) continue;
        dprintfx(D_ALWAYS, "The %s datagram to %s was not delivered; it is sent again by stream.\n",
                 transaction_name(batch->code), host.c_str());
        resendByStream(batch->code, host);
    }
}

}  // namespace

bool deliver_heartbeat_datagram(AllCommands code, const std::string& host, int port) {
    sockaddr_in to;
    std::string bytes;
    if (port <= 0 || !addressOf(host, port, to) || !encodeHeartbeat(code, bytes)) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting a datagram socket sends nothing; it ties the socket to the peer so that a later
    // port-unreachable report reaches it. A short send counts as a failure, and the refusal wait
    // is skipped when connect or send has already failed.
    bool delivered = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                     send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                     !refusedWithin(fd, kRefusalWindowMs);
    close(fd);
    return delivered;
}

// The hosts are copied into the batch, so the caller's list may go at once. The new thread owns
// the batch; only when it could not be started is the batch freed here, and then none of its
// heartbeats goes out.
void send_heartbeat_datagrams(AllCommands code, const std::vector<std::string>& hosts, int port) {
    auto* batch = new HeartbeatBatch{code, hosts, port};
    if (Thread::start(Thread::default_attrs, sendBatch, batch, Thread::START_WITHOUT_CONFIG_HOLD, "heartbeats") < 0)
        delete batch;
}

int HeartbeatListener::start(int port, Handler handler) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return -1;
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        dprintfx(D_ALWAYS, "Cannot bind the datagram port %d: %s\n", port, std::strerror(errno));
        close(fd_);
        fd_ = -1;
        return -1;
    }
    handler_ = handler;
    {
        // Set before the thread starts: were it set afterwards, a thread that ended quickly could
        // have its false overwritten, and stop() would wait for good.
        std::lock_guard<std::mutex> g(mtx_);
        running_ = true;
    }
    if (Thread::start(Thread::default_attrs, run, this, Thread::START_WITHOUT_CONFIG_HOLD, "datagram listener") >= 0)
        return 0;
    {
        std::lock_guard<std::mutex> g(mtx_);
        running_ = false;
    }
    close(fd_);
    fd_ = -1;
    return -1;
}

void HeartbeatListener::stop() {
    // The loop notices the flag after at most one poll period, or after the datagram in hand.
    // Without a started thread running_ is false and the wait returns at once, so the destructor
    // may call this again after an explicit stop.
    stopping_ = true;
    std::unique_lock<std::mutex> g(mtx_);
    ended_.wait(g, [this] { return !running_; });
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void HeartbeatListener::run(void* self) { static_cast<HeartbeatListener*>(self)->loop(); }

void HeartbeatListener::loop() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kListenPollMs) > 0 && (p.revents & POLLIN)) receiveOne();
    }
    // The mutex is held across the notification, so stop() cannot return, and the listener cannot
    // be destroyed, while ended_ is still in use here.
    std::lock_guard<std::mutex> g(mtx_);
    running_ = false;
    ended_.notify_all();
}

void HeartbeatListener::receiveOne() {
    std::unique_ptr<char[]> buffer(new char[kLargestDatagram]);
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buffer.get(), kLargestDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
    // With MSG_DONTWAIT a datagram that vanished between poll and receive gives an error instead
    // of blocking the loop, which would keep stop() waiting. Empty datagrams end here too, without
    // a log line.
    if (n <= 0) return;
    // Held until the handler has returned, so the sender is resolved and used under one view of
    // the configuration. A handler runs with this read lock held.
    CvNetProcess::lockConfigRead();
    CvStream stream(buffer.get(), static_cast<size_t>(n));
    TransactionHeader header;
    const unsigned int code = header.decode(stream) ? route_command(header.route) : 0;
    if (isHeartbeat(code)) {
        bool configured = false;
        Machine* sender = resolve_peer_machine(from, from_length, header.host, configured);
        handler_(code, sender, configured);
        sender->rel_ref(__PRETTY_FUNCTION__);
    } else {
        dprintfx(D_ALWAYS, "A datagram that is no heartbeat (code %u) was dropped.\n", code);
    }
    CvNetProcess::unlockConfig();
}
