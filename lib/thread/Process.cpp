#include "thread/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/FileDesc.h"
#include "thread/BlockingWait.h"
#include "thread/ProcessMgr.h"

namespace {

// The children whose ends are still to be reported, and those whose
// process object went away first (reaped without a report).
struct Registry {
    std::mutex mtx;
    std::condition_variable reported;   // a process's end was reported
    std::unordered_map<pid_t, Process*> running;
    std::unordered_set<pid_t> abandoned;
};

Registry& registry() {
    static Registry* r = new Registry;  // the signal thread may outlive statics
    return *r;
}

ProcessMgr& defaultManager() {
    static ProcessMgr* m = new ProcessMgr;
    return *m;
}

std::atomic<ProcessMgr*> g_manager{nullptr};

// A wait status that no child can end with: the status was lost (someone
// else reaped the child).
const int kLostStatus = -1;

// Reaps `pid` if it has ended: true when it is gone, with its status.
bool reaped(pid_t pid, int& status) {
    pid_t rc;
    do {
        rc = waitpid(pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid) return true;
    if (rc < 0 && errno == ECHILD) {
        status = kLostStatus;
        return true;
    }
    return false;
}

bool groupsOf(const string& user, gid_t gid, std::vector<gid_t>& out) {
    int n = 32;
    for (;;) {
        out.resize(n);
        int got = n;
        if (getgrouplist(user.data(), gid, out.data(), &got) >= 0) {
            out.resize(got);
            return true;
        }
        if (got <= n) return false;
        n = got;
    }
}

void closeFrom(int first, int last) {
    if (first > last) return;
    if (close_range(first, last, 0) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (long fd = first; fd <= last && fd < max; ++fd) close(static_cast<int>(fd));
}

void resetSignalsInChild(const sigset_t* held) {
    struct sigaction dfl;
    dfl.sa_handler = SIG_DFL;
    dfl.sa_flags = 0;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    sigset_t mask;
    if (held) mask = *held;
    else sigemptyset(&mask);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace

Process::~Process() {
    Registry& r = registry();
    std::unique_lock<std::mutex> g(r.mtx);
    r.reported.wait(g, [this] { return reporting_ == 0; });
    if (registered_ && r.running.erase(pid_) > 0) r.abandoned.insert(pid_);
}

ProcessMgr* Process::manager() {
    ProcessMgr* m = g_manager.load(std::memory_order_acquire);
    return m ? m : &defaultManager();
}

void Process::setManager(ProcessMgr* m) { g_manager.store(m, std::memory_order_release); }

// The child reports its exec after the manager's lock is released: the
// wait for the report is a blocking wait, which holds no lock.
int Process::spawn() {
    ProcessMgr* m = manager();
    m->lock();
    const int pid = m->spawn(this);
    m->unlock();
    return pid < 0 ? -1 : finishStart(pid);
}

int Process::waitStatus() const {
    std::lock_guard<std::mutex> g(registry().mtx);
    return status_;
}

bool Process::hasEnded() const {
    std::lock_guard<std::mutex> g(registry().mtx);
    return ended_;
}

// Reaping takes the registry's lock: while it is held the child cannot be
// reaped, so its pid is still its own.
int Process::signal(int sig) {
    std::lock_guard<std::mutex> g(registry().mtx);
    if (!registered_ || ended_ || pid_ <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid_, sig);
}

void Process::failStart(int err) {
    args_->_spawn_rc = -err;
    init_failure();
}

// Everything the child needs is made here, before fork: the child of a
// threaded process may not allocate.
bool Process::prepareChild() {
    ProcessArgs* a = args_;
    child_groups_.clear();
    if (a->_spawn_type & SPAWN_SET_IDS) {
        if (a->_user.length() == 0)
            child_groups_.push_back(a->_gid);
        else if (!groupsOf(a->_user, a->_gid, child_groups_)) {
            failStart(EINVAL);
            return false;
        }
    }
    child_fds_.assign(a->_descriptor_count > 0 ? a->_descriptor_count : 0, -1);
    for (size_t i = 0; i < child_fds_.size(); ++i)
        if (FileDesc* fd = a->_descriptor_array[i]) child_fds_[i] = fd->fd();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        failStart(errno);
        return false;
    }
    report_read_fd_ = report[0];
    child_report_fd_ = report[1];
    return true;
}

int Process::startChild() {
    ProcessArgs* a = args_;
    if (a == nullptr || a->_command == nullptr || a->_arg_array == nullptr ||
        (a->_descriptor_count > 0 && a->_descriptor_array == nullptr)) {
        if (a) failStart(EINVAL);
        return -1;
    }
    a->_spawn_rc = 0;
    status_ = manager()->initial_code();
    if (!prepareChild()) return -1;
    pid_t pid = manager()->fork(this);
    int err = pid < 0 ? errno : 0;
    close(child_report_fd_);
    child_report_fd_ = -1;
    if (pid < 0) {
        close(report_read_fd_);
        report_read_fd_ = -1;
        failStart(err);
        return -1;
    }
    return pid;
}

int Process::finishStart(pid_t pid) {
    const int err = awaitExec(pid);
    if (err != 0) {
        failStart(err);
        return -1;
    }
    pid_ = pid;
    registerRunning();
    return pid;
}

// The report pipe closes on exec; a child that fails writes its errno first.
// A child that failed is reaped here, as it never started.
int Process::awaitExec(pid_t pid) {
    int err = 0;
    ssize_t n;
    {
        BlockingWait wait("exec report");
        do {
            n = read(report_read_fd_, &err, sizeof err);
        } while (n < 0 && errno == EINTR);
    }
    close(report_read_fd_);
    report_read_fd_ = -1;
    if (n == 0) return 0;
    if (n != static_cast<ssize_t>(sizeof err)) err = EIO;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
}

void Process::registerRunning() {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mtx);
        r.running[pid_] = this;
        registered_ = true;
    }
    // The child may have ended before it was registered, its SIGCHLD
    // finding nothing to report.
    handle(SIGCHLD);
}

void Process::handle(int) {
    std::vector<std::pair<Process*, int>> ended;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mtx);
        int status;
        for (auto it = r.running.begin(); it != r.running.end();) {
            if (reaped(it->first, status)) {
                ended.emplace_back(it->second, status);
                it->second->registered_ = false;
                ++it->second->reporting_;
                it = r.running.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = r.abandoned.begin(); it != r.abandoned.end();)
            it = reaped(*it, status) ? r.abandoned.erase(it) : std::next(it);
    }
    for (auto& [p, status] : ended) {
        p->reportEnd(status);
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mtx);
        --p->reporting_;
        r.reported.notify_all();
    }
}

void Process::reportEnd(int status) {
    {
        std::lock_guard<std::mutex> g(registry().mtx);
        status_ = status;
        ended_ = true;
    }
    terminated();
    manager()->post(this);
}

void Process::execIt() {
    if (args_->_env_array)
        execve(args_->_command, args_->_arg_array, args_->_env_array);
    else
        execv(args_->_command, args_->_arg_array);
}

void Process::failInChild(int err) {
    ssize_t n;
    do {
        n = write(child_report_fd_, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    _exit(127);
}

// Descriptor i of the child is the i-th source. The sources are first moved
// above the mapped range, so that mapping one cannot overwrite another that
// is still to be mapped.
void Process::mapDescriptorsInChild() {
    int count = static_cast<int>(child_fds_.size());
    if (child_report_fd_ < count) {
        int moved = fcntl(child_report_fd_, F_DUPFD_CLOEXEC, count);
        if (moved < 0) _exit(127);
        child_report_fd_ = moved;
    }
    for (int& fd : child_fds_)
        if (fd >= 0 && (fd = fcntl(fd, F_DUPFD_CLOEXEC, count)) < 0) failInChild(errno);
    for (int i = 0; i < count; ++i) {
        if (child_fds_[i] < 0)
            close(i);
        else if (dup2(child_fds_[i], i) < 0)
            failInChild(errno);
    }
    closeFrom(count, child_report_fd_ - 1);
    closeFrom(child_report_fd_ + 1, INT_MAX);
}

int Process::setIdsInChild() {
    ProcessArgs* a = args_;
    if (!(a->_spawn_type & SPAWN_SET_IDS)) return 0;
    // Only a privileged process may set groups; an unprivileged one keeps its
    // own and can take no ids but its own either.
    if (geteuid() == 0 && setgroups(child_groups_.size(), child_groups_.data()) != 0) return errno;
    if (setgid(a->_gid) != 0) return errno;
    if (setuid(a->_uid) != 0) return errno;
    return 0;
}

void Process::runChild() {
    resetSignalsInChild(args_->_held_signals);
    mapDescriptorsInChild();
    if (int err = setIdsInChild()) failInChild(err);
    execIt();
    failInChild(errno);
}
