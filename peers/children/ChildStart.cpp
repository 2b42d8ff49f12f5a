/*
 * Starts a child and learns through a close-on-exec pipe whether its exec worked: end of file
 * means it did, a number means an errno.
 */
#include "ChildStart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

pid_t failed_at(ChildStartFailure step, ChildStartFailure* failed) {
    if (failed) *failed = step;
    return -1;
}

// Writes the error number to the report pipe and ends the child.
[[noreturn]] void fail_in_child(int report, int err) {
    while (write(report, &err, sizeof err) < 0 && errno == EINTR) {}
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
}

}  // namespace

int child_signal_descriptor() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    return signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The report pipe closes on exec; a child that fails writes its error
// number to it first.
pid_t start_child(const std::function<int()>& set_up_and_exec, int& err, ChildStartFailure* failed) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return err = errno, failed_at(ChildStartFailure::PIPE, failed);
    const pid_t pid = fork();
    if (pid == 0) {
        // The mask survives fork and exec, so without this the program would start with SIGCHLD
        // still blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        fail_in_child(report[1], set_up_and_exec());
    }
    // The parent's write end must close before the read, or end of file would never come after a
    // successful exec.
    close(report[1]);
    if (pid < 0) {
        err = errno;
        close(report[0]);
        return failed_at(ChildStartFailure::FORK, failed);
    }
    int child_err = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == 0) return pid;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    // A partial or failed read holds no whole errno, so EIO is answered.
    err = n == sizeof child_err ? child_err : EIO;
    return failed_at(ChildStartFailure::EXEC, failed);
}
