// An sshd for a running step (for an interactive run's remote command): it
// runs as the step's owner, with the owner's groups and the step's
// environment, with a host key made for it in a directory of its own, and
// listens on a free port of this machine's address only. The starter ends it
// like a step (the step's end sends the starter SIGTERM) and removes its
// directory afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "util/HostsFile.h"
#include "util/OfficialHostname.h"
#include "Starter.h"

namespace {

// Where the system's packages put them; fixed, as no configuration names them.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
// How long a started sshd may take to listen.
constexpr std::chrono::seconds kListenBound{20};

void report_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
}

// This machine's address under its official name, as the cluster's hosts
// file gives it (the address the cluster reaches the machine at) or else
// the system's resolver; the loopback address when the name gives none.
in_addr machine_address() {
    in_addr address{htonl(INADDR_LOOPBACK)};
    if (CvConfig::this_cluster && set_hosts_file(CvConfig::this_cluster->get_hosts_file().data()).empty() &&
        hosts_file_address(official_hostname().data(), address))
        return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(official_hostname().data(), nullptr, &hints, &found) == 0 && found) {
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    return address;
}

// A port free on `address` now, 0 when none could be had.
int free_port(in_addr address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool accepts(in_addr address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

int Starter::runSshd(int report_fd) {
    std::string reason;
    if (!findOwnerAndStep(reason)) {
        report_line(report_fd, std::string(STARTER_REJECTED) + " " + reason);
        return 1;
    }
    if (access(kSshd, X_OK) != 0 || access(kKeygen, X_OK) != 0) {
        report_line(report_fd,
                    std::string(STARTER_REJECTED) + " no sshd is installed (" + kSshd + ", " + kKeygen + ")");
        return 1;
    }
    char dir[] = "/tmp/corv_sshdXXXXXX";
    if (!mkdtemp(dir) || chown(dir, uid_, gid_) != 0) {
        report_line(report_fd, std::string(STARTER_REJECTED) + " cannot make the sshd's directory: " + strerror(errno));
        if (dir[0]) rmdir(dir);
        return 1;
    }
    const in_addr address = machine_address();
    const int port = free_port(address);
    char address_text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &address, address_text, sizeof address_text);
    // The key is made by the owner, so that the owner's sshd may read it.
    const std::string script = std::string(kKeygen) +
                               " -q -t ed25519 -N '' -f \"$1/host_key\" </dev/null >/dev/null && exec " + kSshd +
                               " -D -e -f /dev/null -h \"$1/host_key\" -p \"$2\" -o ListenAddress=\"$3\""
                               " -o PidFile=none -o StrictModes=no";
    argv_ = {"/bin/sh", "-c", script, "sh", dir, std::to_string(port), address_text};
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    bool listening = false;
    int status = -1;
    if (port > 0 && null >= 0 && openTaskFiles(null, reason)) {
        status = execute(
            report_fd,
            [&](pid_t pid) {
                const auto deadline = std::chrono::steady_clock::now() + kListenBound;
                while (!(listening = accepts(address, port)) && std::chrono::steady_clock::now() < deadline &&
                       kill(pid, 0) == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (listening)
                    report_line(report_fd, std::string(STARTER_STARTED) + " " + std::to_string(port));
                else
                    killpg(pid, SIGKILL);
            },
            reason);
    }
    if (null >= 0) close(null);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!listening) {
        report_line(report_fd, std::string(STARTER_REJECTED) + " the sshd did not listen on " + address_text +
                                   " port " + std::to_string(port) + (reason.empty() ? "" : ": " + reason));
        return 1;
    }
    return status < 0 ? 1 : 0;
}
