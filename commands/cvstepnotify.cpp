// cvstepnotify: the step-notify program, which the schedd runs as the
// monitor program of cvsubmit -s (docs/schedd.md, "Monitor programs"):
//   cvstepnotify STEP_ID STATE CODE
// with CORV_MONITOR_ARG=HOST:PORT:FAMILY:TOKEN in its environment (the
// token is a secret, so it never travels on a command line). For a step
// that ended (STATE Completed or Removed) it connects to HOST:PORT (FAMILY
// 4 or 6; empty: either) and sends one notice of at most 256 bytes,
// "FOOBAR" TOKEN " " STEP_ID " " STATE " " CODE; for any other state it
// sends nothing. Exit status: 0 sent or nothing due, 1 wrong use, 2 the
// notice could not be delivered.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kMarker[] = "FOOBAR";
constexpr size_t kNoticeLimit = 256;
constexpr int kConnectTimeoutMs = 10000;

struct Target {
    std::string host, port, family, token;
};

// HOST:PORT:FAMILY:TOKEN, every field but FAMILY non-empty.
bool parse_target(const char* text, Target& t) {
    if (!text) return false;
    const std::string arg = text;
    const size_t a = arg.find(':');
    const size_t b = a == std::string::npos ? a : arg.find(':', a + 1);
    const size_t c = b == std::string::npos ? b : arg.find(':', b + 1);
    if (c == std::string::npos) return false;
    t.host = arg.substr(0, a);
    t.port = arg.substr(a + 1, b - a - 1);
    t.family = arg.substr(b + 1, c - b - 1);
    t.token = arg.substr(c + 1);
    return !t.host.empty() && !t.port.empty() && !t.token.empty() &&
           (t.family.empty() || t.family == "4" || t.family == "6");
}

bool connect_within(int fd, const sockaddr* addr, socklen_t len) {
    if (connect(fd, addr, len) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kConnectTimeoutMs) != 1) return false;
    int err = 0;
    socklen_t n = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
}

bool send_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, kConnectTimeoutMs) != 1) return false;
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool deliver(const Target& t, const std::string& notice) {
    addrinfo hints{};
    hints.ai_family = t.family == "4" ? AF_INET : t.family == "6" ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found) != 0) return false;
    bool sent = false;
    for (addrinfo* ai = found; ai && !sent; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        sent = connect_within(fd, ai->ai_addr, ai->ai_addrlen) && send_all(fd, notice);
        close(fd);
    }
    freeaddrinfo(found);
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    Target target;
    if (argc != 4 || !parse_target(getenv("CORV_MONITOR_ARG"), target)) return 1;
    const std::string state = argv[2];
    if (state != "Completed" && state != "Removed") return 0;
    std::string notice = std::string(kMarker) + target.token + " " + argv[1] + " " + state + " " + argv[3];
    if (notice.size() > kNoticeLimit) notice.resize(kNoticeLimit);
    return deliver(target, notice) ? 0 : 2;
}
