#include "util/FileDesc.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool refers_to_socket(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Runs a system call again for as long as a signal interrupts it.
template <typename Call>
auto retry_on_eintr(Call call) {
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

FileDesc::FileDesc(int fd) : fd_(fd), is_socket_(refers_to_socket(fd)) {}

FileDesc::~FileDesc() { close(); }

int FileDesc::pipe(FileDesc* ends[2]) {
    ends[0] = ends[1] = nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ends[0] = new FileDesc(fds[0]);
    ends[1] = new FileDesc(fds[1]);
    return 0;
}

int FileDesc::wait_readable(int timeout_ms) { return wait_for(POLLIN, timeout_ms); }

int FileDesc::wait_writable(int timeout_ms) { return wait_for(POLLOUT, timeout_ms); }

// An interrupted poll is not restarted here: the caller keeps the deadline and
// calls again with the time that is left.
int FileDesc::wait_for(short events, int timeout_ms) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc == 0) {
        errno = ETIMEDOUT;
        return 0;
    }
    if (rc < 0) return -1;
    // Errors and hang-ups count as ready: the read or write that follows
    // reports them.
    return 1;
}

ssize_t FileDesc::read(void* buf, size_t n) {
    return retry_on_eintr([&] { return ::read(fd_, buf, n); });
}

ssize_t FileDesc::write(const void* buf, size_t n) {
    if (is_socket_) return send(buf, n, MSG_DONTWAIT);
    return retry_on_eintr([&] { return ::write(fd_, buf, n); });
}

ssize_t FileDesc::send(const void* buf, size_t n, int flags) {
    return retry_on_eintr([&] { return ::send(fd_, buf, n, flags | MSG_NOSIGNAL); });
}

ssize_t FileDesc::recvfrom(void* buf, size_t n, int flags, sockaddr* from, socklen_t* fromlen) {
    return retry_on_eintr([&] { return ::recvfrom(fd_, buf, n, flags, from, fromlen); });
}

ssize_t FileDesc::sendto(const void* buf, size_t n, int flags, const sockaddr* to, socklen_t tolen) {
    return retry_on_eintr([&] { return ::sendto(fd_, buf, n, flags | MSG_NOSIGNAL, to, tolen); });
}

int FileDesc::close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);  // never retried: the descriptor is gone either way
    fd_ = -1;
    return rc;
}
