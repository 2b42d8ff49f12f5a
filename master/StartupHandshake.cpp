/*
 * detach splits the process around a pipe: the parent stays in awaitVerdict, and the child keeps
 * the write end in g_report_fd. The first report sends one byte, closes the descriptor and sets it
 * to -1, which turns later reports into no-ops.
 */
#include "StartupHandshake.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace startup_handshake {

namespace {

int g_report_fd = -1;

[[noreturn]] void awaitVerdict(int read_fd, pid_t child) {
    char verdict = 1;
    ssize_t n;
    do {
        n = read(read_fd, &verdict, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) _exit(static_cast<unsigned char>(verdict));
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    _exit(1);
}

}  // namespace

int detach() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (pid > 0) {
        // The parent must drop its own write end, or read would never see the end of the pipe when
        // the child dies.
        close(ends[1]);
        awaitVerdict(ends[0], pid);
    }
    close(ends[0]);
    g_report_fd = ends[1];
    return 0;
}

void release() {
    if (g_report_fd < 0) return;
    const char ok = 0;
    ssize_t n;
    do {
        n = write(g_report_fd, &ok, 1);
    } while (n < 0 && errno == EINTR);
    close(g_report_fd);
    g_report_fd = -1;
}

void release_failure(int status) {
    if (g_report_fd < 0) return;
    // A byte of 0 means success to the launcher, so a status of 0 is sent as 1.
    const char verdict = static_cast<char>(status == 0 ? 1 : status);
    ssize_t n;
    do {
        n = write(g_report_fd, &verdict, 1);
    } while (n < 0 && errno == EINTR);
    close(g_report_fd);
    g_report_fd = -1;
}

int reportFd() { return g_report_fd; }

}  // namespace startup_handshake
