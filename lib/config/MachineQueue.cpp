// The outbound queues: one per peer daemon, each delivering its
// transactions in order on a worker borrowed from a delivery pool while it
// has work, waiting out retry delays on the timers, and keeping the last
// connection open for the next delivery. Also the process's registry of
// queues and the connect helpers the queues and the commands share.

#include "config/MachineQueue.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "util/OfficialHostname.h"
#include "config/CvCluster.h"
#include "config/CvMCluster.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/RunningDaemon.h"
#include "config/OutboundTransAction.h"
#include "sdo/PeerProtocolVersion.h"
#include "fwork/TransactionHeader.h"
#include "fwork/RouteWords.h"
#include "security/ConnectionAuthenticator.h"
#include "security/DaemonSocket.h"
#include "thread/BlockingWait.h"
#include "thread/Clock.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "util/FileDesc.h"
#include "util/HostsFile.h"
#include "util/Printer.h"

namespace {

// The version this library speaks, sent in every header.
constexpr int kOwnProtocolVersion = CV_UNVERSIONED_PEER_VERSION;

const char* command_name(OutboundTransAction* t) { return transaction_name(t->command()); }

void count(Machine* m, TransActionCounter::countType which) {
    if (m) m->transactionCounter().incrData(which);
}

bool set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Binds `fd` to the source address `source` (any port); true without one.
bool bind_source(int fd, const in_addr* source) {
    if (!source) return true;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = *source;
    return bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
}

// Connects `fd` to `addr` within `timeout_ms`; errno tells why not.
bool connect_within(int fd, const sockaddr* addr, socklen_t len, int timeout_ms) {
    if (!set_blocking(fd, false)) return false;
    if (connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS) return false;
        FileDesc probe(dup(fd));
        int ready;
        {
            BlockingWait wait("connect");
            ready = probe.wait_writable(timeout_ms);
        }
        if (ready <= 0) {
            if (ready == 0) errno = ETIMEDOUT;
            return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    return set_blocking(fd, true);
}

}  // namespace

FileDesc* connect_unix(const string& path, int timeout_ms) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.length()) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.data(), path.length());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (!connect_within(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeout_ms)) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    return new FileDesc(fd);
}

FileDesc* connect_tcp(const string& host, int port, int timeout_ms, const in_addr* source) {
    in_addr listed;
    if (hosts_file_address(host.data(), listed)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr = listed;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        if (bind_source(fd, source) && connect_within(fd, reinterpret_cast<sockaddr*>(&to), sizeof to, timeout_ms))
            return new FileDesc(fd);
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    const int rc = getaddrinfo(host.data(), service, &hints, &found);
    if (rc != 0) {
        errno = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return nullptr;
    }
    FileDesc* connected = nullptr;
    int error = ECONNREFUSED;
    for (addrinfo* ai = found; ai && !connected; ai = ai->ai_next) {
        if (source && ai->ai_family != AF_INET) continue;
        const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        if (bind_source(fd, source) && connect_within(fd, ai->ai_addr, ai->ai_addrlen, timeout_ms)) {
            connected = new FileDesc(fd);
        } else {
            error = errno;
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (!connected) errno = error;
    return connected;
}


// Rings when a retry delay has passed on the installed clock: the timers
// measure on it, so a manual clock's advance ends the delay. The queue
// cancels the timer (shutdown, a new arming) before the alarm can go.
struct MachineQueue::RetryTimer : SynchronizationEvent {
    explicit RetryTimer(MachineQueue& q) : queue(q) {}
    void post_ready() override { queue.retryDelayPassed(); }

    MachineQueue& queue;
    Timer timer;
};

MachineQueue::MachineQueue(QueueKind kind, Machine* machine, const string& target, DeliveryPool* pool)
    : kind_(kind), machine_(machine), pool_(pool ? *pool : DeliveryPool::shared()), target_(target),
      retry_(std::make_unique<RetryTimer>(*this)) {
    if (machine_) machine_->get_ref(__PRETTY_FUNCTION__);
}

MachineQueue::~MachineQueue() {
    shutdown();
    if (machine_) machine_->rel_ref(__PRETTY_FUNCTION__);
}

int MachineQueue::enQueue(OutboundTransAction* t) {
    t->get_ref(__PRETTY_FUNCTION__);
    lock_.lock();
    const char* refusal = nullptr;
    if (stopping_ || stopped_)
        refusal = "the queue is shut down";
    else if (static_cast<int>(queue_.size()) >= capacity_)
        refusal = "the queue is full";
    else if (turn_ == Turn::IDLE && !scheduleLocked())
        refusal = "no delivery thread could be started";
    if (!refusal) {
        queue_.push_back(Entry{t, 0});
        t->enqueued(this);
    }
    const int queued = static_cast<int>(queue_.size());
    lock_.unlock();
    if (!refusal) return 1;
    dprintfx(D_ALWAYS, "%s: transaction %s (%d) to %s dropped: %s (%d queued)\n", dprintf_command(),
             command_name(t), t->command(), target().data(), refusal, queued);
    t->complete(0);
    t->rel_ref(__PRETTY_FUNCTION__);
    return 0;
}

bool MachineQueue::scheduleLocked() {
    if (!pool_.schedule(this)) return false;
    turn_ = Turn::READY;
    return true;
}

void MachineQueue::setTarget(const std::vector<string>& hosts, int port, const string& unix_path,
                             const string& label) {
    lock_.lock();
    if (label.length() > 0) target_ = label;
    if (hosts_ != hosts || port_ != port || unix_path_ != unix_path) {
        target_changed_ = true;
        // A delivery waiting out its retry delay for the old target goes to
        // the new one at once (a new central manager after a failover); the
        // timer left armed finds the queue no longer waiting.
        if (turn_ == Turn::RETRY_WAIT && !stopping_ && !scheduleLocked()) turn_ = Turn::IDLE;
        changed_.broadcast();
    }
    hosts_ = hosts;
    port_ = port;
    unix_path_ = unix_path;
    lock_.unlock();
}

string MachineQueue::target() {
    lock_.lock();
    const string t = target_;
    lock_.unlock();
    return t;
}

int MachineQueue::port() {
    lock_.lock();
    const int p = port_;
    lock_.unlock();
    return p;
}

void MachineQueue::setRetryDelay(int ms) {
    lock_.lock();
    retry_delay_ms_ = ms < 0 ? 0 : ms;
    lock_.unlock();
}

int MachineQueue::retryDelay() {
    lock_.lock();
    const int ms = retry_delay_ms_;
    lock_.unlock();
    return ms;
}

void MachineQueue::setTimeout(int ms) {
    lock_.lock();
    timeout_ms_ = ms;
    lock_.unlock();
}

int MachineQueue::timeout() {
    lock_.lock();
    const int ms = timeout_ms_;
    lock_.unlock();
    return ms;
}

void MachineQueue::setCapacity(int n) {
    lock_.lock();
    capacity_ = n < 1 ? 1 : n;
    lock_.unlock();
}

int MachineQueue::length() {
    lock_.lock();
    const int n = static_cast<int>(queue_.size());
    lock_.unlock();
    return n;
}

bool MachineQueue::withdraw(OutboundTransAction* t) {
    lock_.lock();
    bool found = false;
    if (t != in_delivery_) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->transaction == t) {
                queue_.erase(it);
                found = true;
                break;
            }
        }
    }
    lock_.unlock();
    if (found) giveUp(t, "withdrawn before delivery");
    return found;
}

// A queue on the ready list is taken off it; one a worker took is waited
// for, as is the delivery under way. The retry timer is cancelled without
// the lock (its alarm takes it), and once cancel() returns it posts nothing.
void MachineQueue::shutdown() {
    lock_.lock();
    stopping_ = true;
    changed_.broadcast();
    for (;;) {
        if (turn_ == Turn::READY && pool_.withdraw(this)) turn_ = Turn::IDLE;
        if (turn_ != Turn::READY && turn_ != Turn::SERVING) break;
        changed_.wait(lock_);
    }
    lock_.unlock();
    retry_->timer.cancel();
    lock_.lock();
    turn_ = Turn::IDLE;
    std::deque<Entry> left;
    left.swap(queue_);
    stopped_ = true;
    lock_.unlock();
    closeConnection();
    for (Entry& e : left) {
        e.transaction->purge();
        giveUp(e.transaction, "the queue was shut down");
    }
}

void MachineQueue::serveTurn() {
    lock_.lock();
    turn_ = Turn::SERVING;
    lock_.unlock();
    Entry next{};
    while (nextTransaction(next)) {
        OutboundTransAction* t = next.transaction;
        if (!t->stillWanted()) {
            lock_.lock();
            queue_.pop_front();
            in_delivery_ = nullptr;
            lock_.unlock();
            giveUp(t, "withdrawn before its delivery");
        } else if (deliver(t)) {
            lock_.lock();
            queue_.pop_front();
            in_delivery_ = nullptr;
            lock_.unlock();
            leave(t, 1);
        } else if (!afterFailure(t, next.attempts + 1)) {
            return;
        }
    }
}

void MachineQueue::endTurnLocked(Turn next) {
    in_delivery_ = nullptr;
    turn_ = next;
    changed_.broadcast();
}

// Only the serving worker takes transactions off the queue, so the front
// entry stays where it is while the lock is let go.
bool MachineQueue::nextTransaction(Entry& next) {
    lock_.lock();
    const bool found = !stopping_ && !queue_.empty();
    if (found) {
        next = queue_.front();
        in_delivery_ = next.transaction;
    } else {
        endTurnLocked(Turn::IDLE);
    }
    lock_.unlock();
    return found;
}

bool MachineQueue::deliver(OutboundTransAction* t) {
    t->start();
    count(machine_, TransActionCounter::TOTAL_OUT_TRANSACTIONS);
    cv_set_peer_protocol_version(machine_ ? machine_->getLastKnownVersion() : CV_NO_PEER_VERSION);
    bool ok;
    if (kind_ == LOCAL_QUEUE) {
        ok = t->executeCommand(nullptr) != 0;
        Thread::loseControl();
    } else {
        ok = sendOnConnection(t);
    }
    cv_set_peer_protocol_version(CV_NO_PEER_VERSION);
    if (!ok) {
        count(machine_, TransActionCounter::FAILED_OUT_TRANSACTIONS);
        t->transactionFailed();
    }
    return ok;
}

bool MachineQueue::sendOnConnection(OutboundTransAction* t) {
    // A connection made as another machine is not this transaction's.
    if (stream_ && connected_origin_ != t->origin()) closeConnection();
    if (!ensureConnection(t->origin())) {
        t->setStatus(0);
        return false;
    }
    TransactionHeader header;
    header.route = t->routeFlag();
    header.protocol_version = kOwnProtocolVersion;
    header.host = t->origin().length() ? t->origin() : official_hostname();
    string error;
    if (!connection_identified_ &&
        !credential_for_connection(connection_->fd(), security_settings(), receiver(), header.credential, error)) {
        dprintfx(D_ALWAYS, "%s: no credential for the connection to %s: %s\n", dprintf_command(), target().data(),
                 error.data());
        closeConnection();
        t->setStatus(0);
        return false;
    }
    stream_->encode();
    stream_->set_route_flag(header.route);
    bool ok = header.encode(*stream_) != 0;
    if (ok) {
        ok = t->executeCommand(stream_) != 0;
        Thread::loseControl();
    } else {
        t->setStatus(0);
    }
    // What a failed exchange left in the stream is unknown: the next
    // delivery starts on a new connection.
    if (ok)
        connection_identified_ = true;
    else
        closeConnection();
    return ok;
}

bool MachineQueue::ensureConnection(const string& origin) {
    lock_.lock();
    const bool retargeted = target_changed_;
    target_changed_ = false;
    lock_.unlock();
    if (!retargeted && stream_ && stream_->holds_connection()) return true;
    closeConnection();
    const int timeout_ms = timeout();
    FileDesc* fd = connectToPeer(timeout_ms, origin);
    if (!fd) {
        count(machine_, TransActionCounter::FAILED_CONNECTIONS);
        const int error = errno;
        dprintfx(connect_failing_ ? D_MULTICLUSTER : D_ALWAYS, "%s: cannot connect to %s: %s\n", dprintf_command(),
                 target().data(), strerror(error));
        connect_failing_ = true;
        return false;
    }
    if (connect_failing_) dprintfx(D_ALWAYS, "%s: connected to %s again\n", dprintf_command(), target().data());
    connect_failing_ = false;
    count(machine_, TransActionCounter::TOTAL_CONNECTIONS);
    connection_ = fd;
    connected_origin_ = origin;
    stream_ = new ConnectionStream(connection_);
    stream_->set_timeout(timeout_ms);
    return true;
}

FileDesc* MachineQueue::connectToPeer(int timeout_ms, const string& origin) {
    lock_.lock();
    const std::vector<string> hosts = hosts_;
    const int port = port_;
    const string unix_path = unix_path_;
    lock_.unlock();
    in_addr source{};
    if (origin.length() && !hosts_file_address(origin.data(), source)) {
        dprintfx(D_ALWAYS, "%s: %s is not in the cluster's hosts file; nothing can be sent as it\n", dprintf_command(),
                 origin.data());
        errno = EADDRNOTAVAIL;
        return nullptr;
    }
    // A machine of the hosts file speaks from its own address, never
    // through this host's Unix socket.
    if (origin.length()) {
        for (const string& host : hosts)
            if (FileDesc* fd = connect_tcp(host, port, timeout_ms, &source)) {
                connected_host_ = host;
                return fd;
            }
        return nullptr;
    }
    struct stat st;
    if (unix_path.length() > 0 && stat(unix_path.data(), &st) == 0 && S_ISSOCK(st.st_mode))
        if (FileDesc* fd = connect_unix(unix_path, timeout_ms)) {
            string reason;
            if (unix_socket_reaches_daemon(fd->fd(), security_settings(), reason)) return fd;
            dprintfx(D_ALWAYS, "%s: %s is not a daemon's socket: %s\n", dprintf_command(), unix_path.data(),
                     reason.data());
            delete fd;
        }
    errno = EDESTADDRREQ;
    for (const string& host : hosts)
        if (FileDesc* fd = connect_tcp(host, port, timeout_ms)) {
            connected_host_ = host;
            return fd;
        }
    return nullptr;
}

// The daemon the connection reaches, named in the credential so that no
// other daemon accepts it.
CredentialReceiver MachineQueue::receiver() const {
    CredentialReceiver to;
    switch (kind_) {
    case SCHEDD_QUEUE: to.kind = CV_XactSchedd; break;
    case STARTD_QUEUE: to.kind = CV_XactStartd; break;
    case MASTER_QUEUE: to.kind = CV_XactMaster; break;
    default: to.kind = CV_XactCM; break;
    }
    to.host = connected_host_;
    return to;
}

void MachineQueue::closeConnection() {
    delete stream_;
    stream_ = nullptr;
    delete connection_;
    connection_ = nullptr;
    connection_identified_ = false;
}

bool MachineQueue::afterFailure(OutboundTransAction* t, int attempts) {
    const int answer = t->reInit(attempts);
    if (answer == OutboundTransAction::RETRY) {
        dprintfx(D_MULTICLUSTER, "%s: delivery %d of %s (%d) to %s failed; it will be retried\n", dprintf_command(),
                 attempts, command_name(t), t->command(), target().data());
        const int delay_ms = t->retryDelayAfter(attempts, retryDelay());
        t->requeue();
        lock_.lock();
        queue_.pop_front();
        queue_.push_back(Entry{t, attempts});
        in_delivery_ = nullptr;
        lock_.unlock();
        return waitRetryDelay(delay_ms);
    }
    lock_.lock();
    queue_.pop_front();
    in_delivery_ = nullptr;
    lock_.unlock();
    if (answer == OutboundTransAction::REMOVE) {
        t->cancel();
        giveUp(t, "removed after a failed delivery");
    } else {
        giveUp(t, "dropped after a failed delivery");
    }
    return true;
}

// A retry without a delay waits behind the other queues on the pool's ready
// list; one with a delay gives its worker back and is scheduled again when
// its timer rings. An earlier arming (whose wait a new target ended) is
// cancelled first, so the alarm that rings is this delay's.
bool MachineQueue::waitRetryDelay(int delay_ms) {
    if (delay_ms <= 0) {
        lock_.lock();
        const bool requeued = !stopping_ && scheduleLocked();
        if (requeued) endTurnLocked(Turn::READY);
        lock_.unlock();
        return !requeued;
    }
    retry_->timer.cancel();
    lock_.lock();
    retry_rang_ = false;
    lock_.unlock();
    const bool armed = retry_->timer.enable(delay_ms, retry_.get()) == 1;
    lock_.lock();
    bool goes_on = true;
    if (!armed) {
        // No timer thread: the worker waits, woken at shut-down or by a new target.
        if (!stopping_ && !target_changed_) Clock::current()->wait(changed_, lock_, delay_ms);
    } else if (!stopping_ && !retry_rang_ && !target_changed_) {
        endTurnLocked(Turn::RETRY_WAIT);
        goes_on = false;
    }
    lock_.unlock();
    return goes_on;
}

void MachineQueue::retryDelayPassed() {
    lock_.lock();
    retry_rang_ = true;
    if (turn_ == Turn::RETRY_WAIT && (stopping_ || !scheduleLocked())) turn_ = Turn::IDLE;
    lock_.unlock();
}

void MachineQueue::giveUp(OutboundTransAction* t, const char* why) {
    dprintfx(D_ALWAYS, "%s: transaction %s (%d) to %s %s\n", dprintf_command(), command_name(t), t->command(),
             target().data(), why);
    leave(t, 0);
}

void MachineQueue::leave(OutboundTransAction* t, int delivered) {
    t->dequeued();
    t->complete(delivered);
    t->rel_ref(__PRETTY_FUNCTION__);
}

// ---- The process's queues.

namespace {

// Each cluster queue's record is referenced by the registry, so that no
// other record can take its address while the queue is listed.
struct QueueRegistry {
    Mutex lock;
    std::map<std::pair<Machine*, int>, MachineQueue*> queues;
    std::map<CvMCluster*, MachineQueue*> cluster_queues;
};

QueueRegistry& registry() {
    static QueueRegistry* r = new QueueRegistry;  // outlives every static destructor
    return *r;
}

const char* daemon_label(MachineQueue::QueueKind kind) {
    switch (kind) {
    case MachineQueue::SCHEDD_QUEUE: return "schedd";
    case MachineQueue::STARTD_QUEUE: return "startd";
    case MachineQueue::MASTER_QUEUE: return "master";
    case MachineQueue::LOCAL_QUEUE: return "local work";
    case MachineQueue::CM_QUEUE: break;
    }
    return "central manager";
}

// The stream port of the daemon; the cluster's defaults when the process
// has no configuration yet.
int daemon_port(MachineQueue::QueueKind kind) {
    CvCluster* c = CvConfig::this_cluster;
    switch (kind) {
    case MachineQueue::SCHEDD_QUEUE: return c ? c->get_schedd_stream_port() : 9605;
    case MachineQueue::STARTD_QUEUE: return c ? c->get_startd_stream_port() : 9611;
    case MachineQueue::MASTER_QUEUE: return c ? c->get_master_stream_port() : 9616;
    default: return c ? c->get_cm_stream_port() : 9614;
    }
}

// The Unix-domain socket a daemon on this machine listens on; the master
// has none.
string daemon_unix_path(MachineQueue::QueueKind kind) {
    const char* file = kind == MachineQueue::SCHEDD_QUEUE   ? "Corv_schedd_stream"
                       : kind == MachineQueue::STARTD_QUEUE ? "Corv_startd_stream"
                                                            : nullptr;
    if (!file) return string();
    string path;
    if (RunningDaemon* daemon = RunningDaemon::current)
        path = daemon->commDirectory();
    else if (CvConfig::this_cluster)
        path = CvConfig::this_cluster->get_comm_directory();
    else
        path = "/tmp";
    path += "/";
    path += file;
    return path;
}

MachineQueue* make_machine_queue(Machine* machine, MachineQueue::QueueKind kind) {
    string target = daemon_label(kind);
    target += " on ";
    target += machine->name;
    auto* q = new MachineQueue(kind, machine, target);
    if (kind != MachineQueue::LOCAL_QUEUE) {
        const bool local = Machine::nameCompare(machine->name.data(), official_hostname().data()) == 0;
        q->setTarget({machine->name}, daemon_port(kind), local ? daemon_unix_path(kind) : string());
    }
    return q;
}

}  // namespace

MachineQueue* machine_queue(Machine* machine, MachineQueue::QueueKind kind) {
    if (!machine || kind == MachineQueue::CM_QUEUE) return nullptr;
    QueueRegistry& r = registry();
    r.lock.lock();
    MachineQueue*& q = r.queues[{machine, kind}];
    if (!q) q = make_machine_queue(machine, kind);
    MachineQueue* found = q;
    r.lock.unlock();
    return found;
}

MachineQueue* cluster_cm_queue(CvMCluster* cluster) {
    if (!cluster) return nullptr;
    QueueRegistry& r = registry();
    r.lock.lock();
    MachineQueue*& q = r.cluster_queues[cluster];
    if (!q) {
        cluster->get_ref(__PRETTY_FUNCTION__);
        string target = "central manager of cluster ";
        target += cluster->name();
        q = new MachineQueue(MachineQueue::CM_QUEUE, nullptr, target);
        q->setTarget(cluster->centralManagers(), daemon_port(MachineQueue::CM_QUEUE), string());
    }
    MachineQueue* found = q;
    r.lock.unlock();
    return found;
}

void shutdown_machine_queues() {
    QueueRegistry& r = registry();
    r.lock.lock();
    std::map<std::pair<Machine*, int>, MachineQueue*> queues;
    std::map<CvMCluster*, MachineQueue*> cluster_queues;
    queues.swap(r.queues);
    cluster_queues.swap(r.cluster_queues);
    r.lock.unlock();
    for (auto& entry : queues) delete entry.second;
    for (auto& entry : cluster_queues) {
        delete entry.second;
        entry.first->rel_ref(__PRETTY_FUNCTION__);
    }
}
