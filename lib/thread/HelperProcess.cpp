/*
 * Starts a helper program with one end of a socket pair and lets the caller wait for its end
 * through an event.
 */
#include "thread/HelperProcess.h"

#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/FileDesc.h"

namespace {

std::string beside_this_program(const char* name) {
    char self[PATH_MAX] = {0};
    // readlink writes no terminator; the zeroed array, with one byte held back, supplies it. A
    // program at /opt/bin/a gives /opt/bin/ plus `name`.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return name;
    std::string dir = self;
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

}  // namespace

int HelperProcess::start(std::string& error) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("cannot make a socket pair: ") + strerror(errno);
        return -1;
    }
    path_ = beside_this_program(name_);
    argv_ = {const_cast<char*>(name_), nullptr};
    FileDesc* theirs = new FileDesc(pair[1]);
    FileDesc* fds[1] = {theirs};
    args_._command = path_.c_str();
    args_._arg_array = argv_.data();
    args_._sync_event = &ended_;
    args_._descriptor_count = 1;
    args_._descriptor_array = fds;
    process_ = std::make_unique<Process>(&args_);
    const pid_t pid = process_->spawn();
    // `fds` is local to this call while args_ outlives it, so the pointer is cleared before it
    // dangles.
    args_._descriptor_array = nullptr;
    args_._descriptor_count = 0;
    delete theirs;
    if (pid < 0) {
        close(pair[0]);
        process_.reset();
        error = "cannot start " + path_ + ": " + strerror(-args_._spawn_rc);
        return -1;
    }
    return pair[0];
}

void HelperProcess::waitForEnd() {
    // A failed start resets process_, which keeps this from waiting on an event for a process that
    // never ran.
    if (process_) ended_.wait();
}
