// A task started inside a running step: the step's owner, environment and
// initial directory, the command under the owner's login shell, its output
// on the connection of the one who asked.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Starter.h"

namespace {

// Every byte of `text`, across partial writes and interruptions.
void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

bool Starter::openTaskFiles(int output_fd, std::string& reason) {
    files_[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    files_[1] = fcntl(output_fd, F_DUPFD_CLOEXEC, 3);
    files_[2] = fcntl(output_fd, F_DUPFD_CLOEXEC, 3);
    if (files_[0] >= 0 && files_[1] >= 0 && files_[2] >= 0) return true;
    reason = std::string("cannot open the task's files: ") + strerror(errno);
    return false;
}

int Starter::runTask(const std::string& command, int output_fd) {
    std::string reason;
    int status = -1;
    if (findOwnerAndStep(reason) && openTaskFiles(output_fd, reason)) {
        argv_ = {shell_, "-c", command};
        status = execute(-1, nullptr, reason);
    }
    if (status < 0) {
        write_all(output_fd, "Corv_starter: the task of step " + std::string(order_.step_id.data()) +
                                 " was not started: " + reason + "\n");
        return 1;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
