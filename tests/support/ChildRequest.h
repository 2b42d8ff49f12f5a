#ifndef CORV_TESTS_SUPPORT_CHILDREQUEST_H
#define CORV_TESTS_SUPPORT_CHILDREQUEST_H

// A request sent to a daemon's Unix socket by a child process running as
// another user, the daemon's peer rules seeing that user.
//
// The request is encoded and the reply decoded by the caller: the child,
// forked from a test process whose daemon threads hold locks (the log, the
// name service, the library's registries), makes system calls only. A child
// that called into the library could wait for ever on a lock that another
// thread held at the moment of the fork.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fwork/TransactionHeader.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "sdo/RouteFlag.h"
#include "support/Bounds.h"
#include "support/Sockets.h"
#include "util/OfficialHostname.h"

struct ChildReply {
    std::string bytes;     // the reply as the child read it
    bool answered = true;  // false: the child gave no sign of life in time
    int status = 0;        // the child's wait status
};

// Connects as `uid` (and `gid`, its own group when not given), writes
// `request` and hands back what `relay` copies from the socket (relay(from,
// to) reads the reply's records and writes them on); gives up on a child
// silent for `timeout_ms`.
inline ChildReply request_from_child(uid_t uid, const std::string& socket_path, const std::string& request,
                                     void (*relay)(int from, int to), int timeout_ms,
                                     gid_t gid = static_cast<gid_t>(-1)) {
    if (gid == static_cast<gid_t>(-1)) gid = uid;
    ChildReply r;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        r.answered = false;
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        if (uid != 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(3);
        const int fd = connect_unix(socket_path);
        if (fd < 0) _exit(4);
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(5);
        relay(fd, pipe_fds[1]);
        _exit(0);
    }
    close(pipe_fds[1]);
    char buffer[4096];
    for (;;) {
        pollfd ready{pipe_fds[0], POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) <= 0) {
            r.answered = false;
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        r.bytes.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// Request `code` with `parms` (none when null) as a daemon of kind `kind`
// on this host writes it on a Unix socket, where the kernel names the
// sender and no credential goes with it.
inline std::string unix_request(unsigned int code, unsigned int kind, Element* parms = nullptr) {
    CvStream out(XDR_ENCODE);
    TransactionHeader h;
    h.route = make_route_flag(code, kind, 0);
    h.host = official_hostname();
    EXPECT_TRUE(h.encode(out) && (!parms || out.route(*parms)) && out.endofrecord(TRUE));
    return std::string(out.memory_data(), out.memory_size());
}

// The int a one-record reply answers (its record mark, then the value); -2
// when the reply is no such record.
inline int int_reply(const std::string& bytes) {
    if (bytes.size() != 8) return -2;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 4;
    return static_cast<int>((static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                            (static_cast<uint32_t>(b[2]) << 8) | b[3]);
}

// One reply record, for request_from_child.
inline void relay_one_record(int from, int to) { relay_record(from, to); }

// `parms` as request `code` of protocol `version` from this host, sent by a
// child running as `uid`; answers the reply's bytes as `relay` copied them.
// A child that does not answer in time, or ends badly, fails the test.
inline std::string ask_from_child(uid_t uid, const std::string& socket_path, unsigned int code, Element& parms,
                                  int version, void (*relay)(int from, int to)) {
    CvStream out(XDR_ENCODE);
    TransactionHeader h;
    h.route = code;
    h.protocol_version = version;
    h.host = official_hostname();
    EXPECT_TRUE(h.encode(out) && out.route(parms) && out.endofrecord(TRUE));
    const std::string request(out.memory_data(), out.memory_size());
    const ChildReply child = request_from_child(uid, socket_path, request, relay, test_support::scaledMs(60000));
    EXPECT_TRUE(child.answered) << "the requesting child did not answer";
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "child status " << child.status;
    return child.bytes;
}

#endif
