#include "MasterUserProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "thread/BlockingWait.h"

namespace {

constexpr size_t kMaxStdErr = 64 * 1024;

// Async-signal-safe: the decimal digits of `v` at `out`, which has room for
// 20; answers their count.
size_t writeDecimal(char* out, long v) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < sizeof digits);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

}  // namespace

MasterUserProcess::MasterUserProcess(const string& cmd_name, const string& id, uid_t uid, gid_t gid,
                                     const string& user, std::vector<std::string> argv,
                                     std::vector<std::string> env)
    : Process(&start_args_), cmd_name_(cmd_name), id_(id), uid_(uid), gid_(gid), argv_(std::move(argv)),
      env_(std::move(env)) {
    for (std::string& a : argv_) argv_ptrs_.push_back(a.data());
    argv_ptrs_.push_back(nullptr);
    for (std::string& e : env_) env_ptrs_.push_back(e.data());
    start_args_._spawn_type = SPAWN_SET_IDS;
    start_args_._uid = uid;
    start_args_._gid = gid;
    start_args_._user = user;
    start_args_._sync_event = &end_event_;
}

MasterUserProcess::~MasterUserProcess() { closeOutputs(); }

void MasterUserProcess::closeOutputs() {
    for (int* fd : {&out_read_, &err_read_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

int MasterUserProcess::waitForEnd() {
    end_event_.wait();
    return waitStatus();
}

void MasterUserProcess::rel_ref() {
    int left = refs_.load();
    while (left > 0 && !refs_.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) delete this;
}

int MasterUserProcess::open() {
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_pipe[2] = {-1, -1};
    if (capture_out_) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0) out_pipe[0] = out_pipe[1] = -1;
    } else {
        out_pipe[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    int err_pipe[2] = {-1, -1};
    if (null_in < 0 || out_pipe[1] < 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        for (int fd : {null_in, out_pipe[0], out_pipe[1]}) if (fd >= 0) close(fd);
        return err;
    }
    // The FileDescs close the child's ends once it has them.
    FileDesc in(null_in), out(out_pipe[1]), err(err_pipe[1]);
    FileDesc* fds[3] = {&in, &out, &err};
    env_ptrs_.push_back(nullptr);
    start_args_._command = argv_ptrs_[0];
    start_args_._arg_array = argv_ptrs_.data();
    start_args_._env_array = env_ptrs_.data();
    start_args_._descriptor_count = 3;
    start_args_._descriptor_array = fds;
    const int pid = spawn();
    start_args_._descriptor_array = nullptr;
    start_args_._descriptor_count = 0;
    if (pid < 0) {
        close(err_pipe[0]);
        if (out_pipe[0] >= 0) close(out_pipe[0]);
        return start_args_._spawn_rc < 0 ? -start_args_._spawn_rc : EAGAIN;
    }
    out_read_ = out_pipe[0];
    err_read_ = err_pipe[0];
    return 0;
}

// A tool that closes its standard error early is then only waited for: the
// read ends at the end of file and is not repeated.
int MasterUserProcess::collectStdErrAndWait(std::string& err_text) {
    {
        BlockingWait wait("tool standard error");
        char buf[4096];
        for (;;) {
            const ssize_t n = read(err_read_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (err_text.size() < kMaxStdErr)
                err_text.append(buf, std::min(static_cast<size_t>(n), kMaxStdErr - err_text.size()));
        }
    }
    close(err_read_);
    err_read_ = -1;
    return waitForEnd();
}

void MasterUserProcess::execIt() {
    setpgid(0, 0);
    if (getuid() != uid_ || geteuid() != uid_ || getgid() != gid_ || getegid() != gid_) {
        errno = EPERM;
        return;
    }
    prepareChildEnvironment();
    execve(start_args_._command, start_args_._arg_array, start_args_._env_array);
}

MasterUserKestoCheckpointProcess::MasterUserKestoCheckpointProcess(const string& cmd_name, const string& id,
                                                                   uid_t uid, gid_t gid, const string& user,
                                                                   std::vector<std::string> argv,
                                                                   std::vector<std::string> env,
                                                                   const std::string& log_prefix, Kind kind)
    : MasterUserProcess(cmd_name, id, uid, gid, user, std::move(argv), std::move(env)), kind_(kind) {
    if (log_prefix.empty()) return;
    for (char* e : env_ptrs_)
        if (std::strncmp(e, "CV_KESTO_LOG=", 13) == 0) return;
    const std::string head = "CV_KESTO_LOG=" + log_prefix;
    log_var_.assign(head.begin(), head.end());
    log_var_prefix_ = log_var_.size();
    log_var_.resize(log_var_prefix_ + 21, '\0');
    env_ptrs_.push_back(log_var_.data());
}

void MasterUserKestoCheckpointProcess::prepareChildEnvironment() {
    if (log_var_.empty()) return;
    const size_t n = writeDecimal(log_var_.data() + log_var_prefix_, static_cast<long>(getpid()));
    log_var_[log_var_prefix_ + n] = '\0';
}
