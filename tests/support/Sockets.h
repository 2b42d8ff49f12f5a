#ifndef CORV_TESTS_SUPPORT_SOCKETS_H
#define CORV_TESTS_SUPPORT_SOCKETS_H

// Client ends of the sockets tests connect to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

// A connection to the Unix-domain stream socket at `path`, or -1.
inline int connect_unix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `n` bytes; false when the connection ends first.
inline bool read_exactly(int fd, void* into, size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Copies one record of a record-marked stream from `from` to `to`, marks
// included; `head` gets the first four bytes of its data when it has them.
// False when either end closed first. System calls only, so a child forked
// from a threaded test process may use it.
inline bool relay_record(int from, int to, unsigned char* head = nullptr) {
    char buffer[8192];
    bool first_bytes = true;
    for (bool last = false; !last;) {
        unsigned char mark[4];
        if (!read_exactly(from, mark, 4)) return false;
        last = (mark[0] & 0x80) != 0;
        size_t n = (static_cast<size_t>(mark[0] & 0x7f) << 24) | (static_cast<size_t>(mark[1]) << 16) |
                   (static_cast<size_t>(mark[2]) << 8) | mark[3];
        if (write(to, mark, 4) != 4) return false;
        while (n > 0) {
            const size_t chunk = n < sizeof buffer ? n : sizeof buffer;
            if (!read_exactly(from, buffer, chunk)) return false;
            if (first_bytes && head && chunk >= 4) memcpy(head, buffer, 4);
            first_bytes = false;
            if (write(to, buffer, chunk) != static_cast<ssize_t>(chunk)) return false;
            n -= chunk;
        }
    }
    return true;
}

// A TCP connection to `port` on the loopback address, or -1.
inline int connect_tcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP socket bound to a free port of every address, left in `fd`;
// answers the port, or -1.
inline int boundSocket(int& fd) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

// A port nothing listens on now, for a daemon the test starts, kept for
// this test process alone until it ends. Ports come from below the
// kernel's ephemeral range, so no outgoing connection takes one meanwhile,
// and each is claimed by a lock on a file of its own, so tests running at
// once never pick the same (a port found free by binding it and letting go
// could be handed to another test before the daemon binds it).
inline int freePort() {
    constexpr int kFirst = 20000, kCount = 12000;
    static const char* const dir = "/tmp/corv-test-ports";
    mkdir(dir, 01777);
    static unsigned next = static_cast<unsigned>(getpid()) * 7919u;
    for (int tries = 0; tries < kCount; ++tries) {
        const int port = kFirst + static_cast<int>(next++ % kCount);
        const std::string lock = std::string(dir) + "/" + std::to_string(port);
        const int lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (lock_fd < 0) continue;
        if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            close(lock_fd);
            continue;
        }
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) close(fd);
        if (free) return port;   // the lock stays held until the process ends
        close(lock_fd);
    }
    int fd = -1;
    const int port = boundSocket(fd);
    if (fd >= 0) close(fd);
    return port;
}

#endif
