/*
 * Runs listening sockets for TCP and Unix-domain addresses, each on a thread of its own.
 * start_listener_thread marks the listener active and starts listen_loop, which opens the socket,
 * reports the result and passes accepted descriptors to the connection server until
 * acceptConnection answers null. A pipe carries the stop request: wakeUp writes a byte that the
 * poll in acceptConnection notices beside the socket. The thread state, guarded by state_mtx_,
 * tells waitTillInactive when the loop is done, so a stop is wakeUp first and waitTillInactive
 * after it.
 */
#include "process/ListenInfo.h"

#include "util/Directory.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "process/ConnectionServer.h"
#include "fwork/PeerLogLimiter.h"
#include "thread/BlockingWait.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"
#include "util/TrustedDirectory.h"
#include "util/Printer.h"

namespace {

// What a listener's thread needs.
struct ListenJob {
    // Both pointers are borrowed: the listener and the server must outlive the thread.
    ListenInfo* info;
    const ConnectionServer* server;
    std::function<void(int)> open_returned;
};

// accept() errors that a later accept may not repeat: go on at once.
bool accept_error_is_transient(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO;
}

int fail_open(const char* what, const char* where, int err) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s: %s\n", dprintf_command(), where, what, strerror(err));
    // Never answers 0, which listen_loop would take for a successful open.
    return err ? err : EIO;
}

// Null stays null; the destructors release the copy with free().
char* copy_text(const char* text) { return text ? strdupx(text) : nullptr; }

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// A descriptor held back for the moment the process has none left.
FileDesc* open_reserve() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? new FileDesc(fd) : nullptr;
}

// Lines about a listener in trouble, at most one per listener and interval.
PeerLogLimiter& listener_log() {
    // Made on first use and never destroyed, so a listener thread can still log while the process
    // is exiting.
    static PeerLogLimiter* log = new PeerLogLimiter(60);
    return *log;
}

}  // namespace

ListenInfo::ListenInfo() : reserve_(open_reserve()) {
    FileDesc* ends[2];
    // If the pipe cannot be made, both ends stay null: wakeUp then does nothing and
    // acceptConnection answers null at once.
    if (FileDesc::pipe(ends) == 0) {
        wake_read_ = ends[0];
        wake_write_ = ends[1];
    }
}

ListenInfo::~ListenInfo() {
    // The derived destructors have already deleted the socket and set it to null, so this call
    // finds nothing left to close.
    close();
    delete wake_read_;
    delete wake_write_;
    delete reserve_;
}

void ListenInfo::close() {
    if (socket) socket->close();
}

void ListenInfo::setThreadState(int state) {
    state_mtx_.lock();
    thread_state = state;
    state_cnd_.broadcast();
    state_mtx_.unlock();
}

bool ListenInfo::isActive() {
    state_mtx_.lock();
    const bool active = thread_state == LISTEN_ACTIVE;
    state_mtx_.unlock();
    return active;
}

void ListenInfo::waitTillInactive() {
    // The state is tested again after each wake-up, because a broadcast tells only that it was
    // set, not to what.
    state_mtx_.lock();
    while (thread_state == LISTEN_ACTIVE) state_cnd_.wait(state_mtx_);
    state_mtx_.unlock();
}

void ListenInfo::wakeUp() {
    if (!wake_write_) return;
    // Nothing here reads the byte back, so the pipe stays readable and a stop request holds for
    // every later poll, even one made before the thread first waits.
    const char byte = 1;
    wake_write_->write(&byte, 1);
}

// With no descriptor left, the reserve is given up for one accept, and the
// connection so taken is closed at once: the peer learns at once that it
// is not served, the backlog keeps moving and the listener never spins.
bool ListenInfo::turnAwayOne() {
    if (!reserve_) reserve_ = open_reserve();
    if (!reserve_) return false;
    // The order matters: deleting the reserve frees the slot that accept4 needs, and the accepted
    // descriptor is closed before the reserve is opened again in its place.
    delete reserve_;
    reserve_ = nullptr;
    const int fd = accept4(socket->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reserve_ = open_reserve();
    string line;
    line.sprintf("%s: listener %s: out of descriptors; a connection was closed at once", dprintf_command(),
                 _id.data());
    listener_log().log(_id + " descriptors", line);
    // False when no connection was taken, which sends acceptConnection on to its back-off instead
    // of an immediate retry.
    return fd >= 0;
}

FileDesc* ListenInfo::acceptConnection() {
    if (!socket || socket->fd() < 0 || !wake_read_) return nullptr;
    for (;;) {
        pollfd fds[2] = {{socket->fd(), POLLIN, 0}, {wake_read_->fd(), POLLIN, 0}};
        int n, poll_errno;
        {
            BlockingWait wait("accept");
            n = poll(fds, 2, -1);
            // Saved before the BlockingWait goes out of scope, since its destructor may change
            // errno.
            poll_errno = errno;
        }
        if (n < 0) {
            if (poll_errno == EINTR) continue;
            dprintfx(D_ALWAYS, "%s: listener %s: poll failed: %s\n", dprintf_command(), _id.data(),
                     strerror(poll_errno));
            return nullptr;
        }
        // Tested before the socket, so a stop wins over a connection that is ready at the same
        // moment.
        if (fds[1].revents) return nullptr;
        // A reserve lost to another thread's open while it was given up is
        // taken back with the first descriptor freed, before a connection
        // can take that one: else the listener serves on with no spare and
        // a peer of the next shortage waits out its header time-out.
        if (!reserve_) reserve_ = open_reserve();
        const int fd = accept4(socket->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        // The caller owns the new descriptor object.
        if (fd >= 0) return new FileDesc(fd);
        const int err = errno;
        if (accept_error_is_transient(err)) continue;
        if (out_of_descriptors(err) && turnAwayOne()) continue;
        string line;
        line.sprintf("%s: listener %s: accept failed: %s", dprintf_command(), _id.data(), strerror(err));
        listener_log().log(_id + " accept", line);
        // Out of memory, or of descriptors with no reserve: give the system
        // a moment, unless the listener is being stopped meanwhile.
        pollfd wake = {wake_read_->fd(), POLLIN, 0};
        int woken;
        {
            BlockingWait wait("accept back-off");
            // Waits at most 100 ms. A time-out gives 0 and the loop tries again; a byte in the
            // pipe ends the pause early.
            woken = poll(&wake, 1, 100);
        }
        if (woken > 0) return nullptr;
    }
}

void ListenInfo::listen_loop(void* arg) {
    // Takes ownership, so the job and its callback are freed however the loop ends.
    std::unique_ptr<ListenJob> job(static_cast<ListenJob*>(arg));
    ListenInfo* info = job->info;
    const int rc = info->open();
    // Runs after a failed open too, and before the first accept, so the starter learns the result
    // either way.
    if (job->open_returned) job->open_returned(rc);
    while (rc == 0) {
        FileDesc* fd = info->acceptConnection();
        if (!fd) break;
        job->server->start_connection(fd);
    }
    // Closed before the state changes: whoever waitTillInactive releases finds the socket already
    // closed.
    info->close();
    info->setThreadState(LISTEN_INACTIVE);
}

int start_listener_thread(ListenInfo& info, const ConnectionServer& server, std::function<void(int)> open_returned) {
    // Set before the thread exists. Set afterwards, it could overwrite the INACTIVE of a thread
    // whose open failed quickly, and waitTillInactive would then wait for ever.
    info.setThreadState(ListenInfo::LISTEN_ACTIVE);
    auto* job = new ListenJob{&info, &server, std::move(open_returned)};
    const int rc = Thread::start(Thread::default_attrs, ListenInfo::listen_loop, job, "listener");
    if (rc < 0) {
        // No thread took the job over, so it is freed here, and the state goes back so that nobody
        // waits for a thread that never ran.
        delete job;
        info.setThreadState(ListenInfo::LISTEN_INACTIVE);
    } else {
        info.cv_thread_id = rc;
    }
    return rc;
}

InetListenInfo::InetListenInfo(const char* addr, int p) : address(copy_text(addr)), port(p) {
    // A null or empty address is shown as *, so no address with port 8080 gives "*:8080".
    _id.sprintf("%s:%d", address && *address ? address : "*", port);
}

InetListenInfo::~InetListenInfo() {
    close();
    delete socket;
    socket = nullptr;
    free(address);
}

int InetListenInfo::open() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With a null address, AI_PASSIVE yields the wildcard address; the numeric flags rule out any
    // name lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(address && *address ? address : nullptr, service, &hints, &found);
    if (gai != 0) {
        dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", dprintf_command(), _id.data(), gai_strerror(gai));
        return EINVAL;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(found);
        return fail_open("socket", _id.data(), errno);
    }
    auto* sock = new FileDesc(fd);
    const int on = 1;
    // Must come before bind. It lets a restarted daemon take its port again while old connections
    // still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = bind(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!bound || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        delete sock;
        return fail_open(bound ? "listen" : "bind", _id.data(), err);
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Asks the kernel for the bound address, because port 0 becomes a real number only at bind.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&local), len, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            port = atoi(serv);
    }
    // The old socket is replaced only once the new one listens; a failed open leaves it as it was.
    delete socket;
    socket = sock;
    return 0;
}

namespace {

// The socket's directory: made when missing; refused unless it is a
// directory of ours that nobody else can write.
int prepare_socket_directory(const string& dir) {
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path fails the directory test below
    // even if it points to a directory.
    if (lstat(dir.data(), &st) != 0) {
        if (errno != ENOENT || make_directories(dir.data(), 0755) != 0)
            return fail_open("socket directory", dir.data(), errno);
        // The umask may have taken bits away from the mode asked for at creation.
        chmod(dir.data(), 0755);
        if (lstat(dir.data(), &st) != 0) return fail_open("socket directory", dir.data(), errno);
    }
    if (!S_ISDIR(st.st_mode)) return fail_open("the socket directory is not a directory", dir.data(), ENOTDIR);
    if (st.st_uid != geteuid())
        return fail_open("the socket directory belongs to another user", dir.data(), EPERM);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail_open("the socket directory is writable by other users", dir.data(), EPERM);
    string reason;
    if (!trusted_directory(dir.data(), geteuid(), reason))
        return fail_open("the socket directory can be replaced by another user", reason.data(), EPERM);
    return 0;
}

// Something left at the socket's path: removed when it is a socket of ours
// that nobody listens on; anything else is refused and left alone.
int remove_stale_socket(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : fail_open("socket path", path, errno);
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        return fail_open("the path is not a socket of this user; it is left alone", path, EEXIST);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    FileDesc probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connect that succeeds proves that a process is listening, so the path is left in place.
    if (probe.fd() >= 0 && connect(probe.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fail_open("another process listens on the socket", path, EADDRINUSE);
    if (unlink(path) != 0 && errno != ENOENT) return fail_open("cannot remove the old socket", path, errno);
    return 0;
}

}  // namespace

UnixListenInfo::UnixListenInfo(const char* p) : path(copy_text(p)), unix_identity(copy_text(p)) {
    _id = path ? path : "";
}

UnixListenInfo::~UnixListenInfo() {
    close();
    delete socket;
    socket = nullptr;
    free(path);
    free(unix_identity);
}

int UnixListenInfo::open() {
    sockaddr_un addr{};
    // The path must leave room for its terminating null: with the 108 bytes of Linux, 107
    // characters is the longest accepted.
    if (!path || !*path || std::strlen(path) >= sizeof addr.sun_path)
        return fail_open("the socket path is empty or too long", path ? path : "", ENAMETOOLONG);
    const char* slash = std::strrchr(path, '/');
    // "/run/x/sock" gives "/run/x", "/sock" gives "/" and a bare "sock" gives ".".
    const string dir = slash == path ? string("/") : slash ? string(path).substr(0, static_cast<int>(slash - path)) : string(".");
    if (int rc = prepare_socket_directory(dir)) return rc;
    // bind fails with EADDRINUSE on a path that exists, even if no process uses the socket any
    // more.
    if (int rc = remove_stale_socket(path)) return rc;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail_open("socket", path, errno);
    auto* sock = new FileDesc(fd);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        delete sock;
        return fail_open("bind", path, err);
    }
    // The mode is set before listen, so by the time a client can connect, every local user is
    // admitted.
    if (chmod(path, 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        delete sock;
        // bind created this entry, so a failed start takes it away again.
        unlink(path);
        return fail_open("listen", path, err);
    }
    delete socket;
    socket = sock;
    return 0;
}
