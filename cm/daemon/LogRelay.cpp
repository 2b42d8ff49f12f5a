#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cm.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"
#include "util/Printer.h"

namespace {

constexpr int kRelayBufferSize = 4096;
constexpr int kRelayLineLimit = kRelayBufferSize - 1;
constexpr uint64_t kRelayedOutput = D_CM | 0x2;

bool sameFile(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Logs every complete line at the start of `buffer` (`held` bytes, followed
// by a zero byte) and moves what is left to the start; answers the bytes
// still held.
int logCompleteLines(char* buffer, int held) {
    char* newline;
    while ((newline = static_cast<char*>(memchr(buffer, '\n', held))) != nullptr) {
        *newline = '\0';
        dprintfx(kRelayedOutput, "%s\n", buffer);
        const int used = static_cast<int>(newline - buffer) + 1;
        held -= used;
        if (held > 0) memmove(buffer, newline + 1, held + 1);
        else buffer[0] = '\0';
    }
    return held;
}

}  // namespace

void cm::qzLogRelayThread(void* daemon) {
    auto* d = static_cast<cm*>(daemon);
    d->startQzLogRelay(d->qzsched_pipe[0]);
}

void cm::startQzLogRelay(FileDesc* read_end) {
    if (theCvNetProcess) unlockConfig();
    char buffer[kRelayBufferSize];
    int held = 0;
    ssize_t got;
    while ((got = read_end->read(buffer + held, kRelayLineLimit - held)) > 0) {
        held += static_cast<int>(got);
        buffer[held] = '\0';
        held = logCompleteLines(buffer, held);
        if (held == kRelayLineLimit) {
            dprintfx(kRelayedOutput, "%s\n", buffer);
            held = 0;
        }
    }
    const int err = errno;
    // Nobody reads the pipe any more: writers to standard output must not
    // fill it and block.
    restoreStandardOutput();
    if (theCvNetProcess) lockConfigRead();
    if (got < 0) {
        char text[128];
        dprintfx(D_ALWAYS, "%s: read of control-system API messages failed, errno=%d [%s]\n",
                 "void cm::startQzLogRelay(FileDesc*)", err, strerror_r(err, text, sizeof text));
    }
}

void cm::restoreStandardOutput() {
    if (!qzsched_pipe[1] || !sameFile(STDOUT_FILENO, qzsched_pipe[1]->fd())) return;
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        return;
    }
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
}

// Standard output goes into a pipe whose read end the relay thread reads.
// dup2 replaces descriptor 1 in one step, so no other file can take it, and
// a failed dup2 leaves the old standard output in place.
void cm::startQzLogRelayThread() {
    if (qzsched_log_fd >= 0 || !dprintf_flag_is_set(D_CM) || !dprintf_flag_is_set(D_QUAZEL)) return;
    if (!qzsched_pipe[0]) {
        const int rc = FileDesc::pipe(qzsched_pipe);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "%s: Can not create pipe for qzsched API, rc=%d\n", __PRETTY_FUNCTION__, rc);
            return;
        }
        if (!qzsched_pipe[0]) return;
    }
    fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    if (dup2(qzsched_pipe[1]->fd(), STDOUT_FILENO) < 0) {
        dprintfx(D_ALWAYS, "%s - Cannot dup the stdout file descriptor to the qzsched pipe.  rc=%d, errno=%d\n",
                 __PRETTY_FUNCTION__, -1, errno);
        if (saved_stdout >= 0) close(saved_stdout);
        qzsched_log_fd = -1;
        return;
    }
    const int rc = Thread::start(Thread::default_attrs, qzLogRelayThread, this, "cm::qzLogRelayThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Can not start new thread to log qzsched API messages. rc = %d\n", rc);
        // Nobody would read the pipe: standard output goes back.
        if (saved_stdout >= 0) dup2(saved_stdout, STDOUT_FILENO);
        qzsched_log_fd = -1;
    } else {
        qzsched_log_fd = qzsched_pipe[1]->get_fd();
    }
    if (saved_stdout >= 0) close(saved_stdout);
}
