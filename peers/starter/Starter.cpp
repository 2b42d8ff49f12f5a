#include "Starter.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "job/EnvironmentBase.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "job/StepVars.h"
#include "thread/Process.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"

namespace {

// Where the step's end and the kill request meet the waiting main thread.
int wake_pipe[2] = {-1, -1};

void wake(char why) {
    ssize_t n = write(wake_pipe[1], &why, 1);
    (void)n;
}

void on_sigterm(int) { wake('t'); }

class StepEnded : public SynchronizationEvent {
public:
    void post_ready() override { wake('e'); }
};

// The step's command: in a process group of its own, in its initial
// directory, entered after the ids were switched so that the owner's rights
// decide.
class StepProcess : public Process {
public:
    StepProcess(ProcessArgs* a, const char* dir) : Process(a), dir_(dir) {}

protected:
    void execIt() override {
        setpgid(0, 0);
        if (chdir(dir_) != 0) return;
        Process::execIt();
    }

private:
    const char* dir_;
};

// Reaps what of the group `group` ended (the starter is its subreaper, so
// the step's orphans are its children) and answers whether any of it is
// left.
bool group_left(pid_t group) {
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    return kill(-group, 0) == 0;
}

// SIGTERM to the group, then SIGCONT: a suspended step takes the SIGTERM
// as it continues, so no stopped process is left waiting for the SIGKILL.
void end_group(pid_t group) {
    killpg(group, SIGTERM);
    killpg(group, SIGCONT);
}

// Waits up to `limit` for the group to be gone; a kill request cuts the
// wait short.
bool group_gone_within(pid_t group, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (group_left(group)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{wake_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
            char why = 0;
            if (read(wake_pipe[0], &why, 1) == 1 && why == 't') return false;
        }
    }
    return true;
}

void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
}

std::string absolute(const std::string& dir, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return dir + "/" + path;
}

// Runs `fn` with the effective ids (and groups) of the owner when the
// process is root; the ids are root's again afterwards.
template <class Fn>
bool as_owner(uid_t uid, gid_t gid, const char* user, Fn fn) {
    if (geteuid() != 0) return fn();
    if (initgroups(user, gid) != 0 || setegid(gid) != 0 || seteuid(uid) != 0) return false;
    const bool ok = fn();
    const int saved = errno;
    if (seteuid(0) != 0 || setegid(0) != 0 || setgroups(0, nullptr) != 0) _exit(3);
    errno = saved;
    return ok;
}

}  // namespace

Starter::~Starter() {
    for (int fd : files_)
        if (fd >= 0) close(fd);
    if (!script_path_.empty()) unlink(script_path_.c_str());
    if (job_) job_->rel_ref(__PRETTY_FUNCTION__);
}

bool Starter::prepare(std::string& reason) {
    return findOwnerAndStep(reason) && openFiles(reason) && buildCommand(reason);
}

bool Starter::findOwnerAndStep(std::string& reason) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(order_.owner.data(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        reason = std::string("the owner ") + order_.owner.data() + " does not exist on this machine";
        return false;
    }
    uid_ = found->pw_uid;
    gid_ = found->pw_gid;
    home_ = found->pw_dir;
    shell_ = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
    if (geteuid() != 0 && geteuid() != uid_) {
        reason = std::string("this starter is not running as root and runs only steps of uid ") +
                 std::to_string(geteuid()) + ", not of " + order_.owner.data();
        return false;
    }
    Vector<string> errors;
    job_ = cv_parse_string(order_.job.command_file.data(), errors);
    if (!job_) {
        reason = std::string("the job command file does not parse: ") + (errors.size() ? errors[0].data() : "");
        return false;
    }
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job_->getFirstJobStep(link); s; s = job_->getNextJobStep(link))
        if (s->number() == order_.step_number) step_ = s;
    if (!step_) {
        reason = "the job has no step " + std::to_string(order_.step_number);
        return false;
    }
    job_->credential().setFromUid(uid_);
    step_->id(order_.step_id);
    StepVars& vars = step_->stepVars();
    initial_dir_ = vars.initialDir.length() ? absolute(order_.job.initial_dir.data(), vars.initialDir.data())
                                            : std::string(order_.job.initial_dir.data());
    if (initial_dir_.empty()) initial_dir_ = home_;
    vars.initialDir = initial_dir_.c_str();
    // The step's own umask (its submitter's): its output and error files
    // and whatever the step creates take it, not the daemons'.
    if (order_.job.umask >= 0) ::umask(static_cast<mode_t>(order_.job.umask));
    return true;
}

// Opened as the owner: a path the owner may not write is refused as it would
// be to the owner. A created file's mode is 0666 less the umask, as a
// shell's redirection makes it.
bool Starter::openFiles(std::string& reason) {
    StepVars& vars = step_->stepVars();
    const std::string names[3] = {vars.inputFile().data(), vars.outputFile.data(), vars.errorFile.data()};
    const int flags[3] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC};
    for (int i = 0; i < 3; ++i) {
        const std::string path = names[i].empty() ? "/dev/null" : absolute(initial_dir_, names[i]);
        const bool ok = as_owner(uid_, gid_, order_.owner.data(), [&] {
            files_[i] = open(path.c_str(), flags[i] | O_CLOEXEC, 0666);
            return files_[i] >= 0;
        });
        if (!ok) {
            reason = "cannot open " + path + " as " + order_.owner.data() + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// The executable with its arguments split at blanks; a step without an
// executable runs the job command file itself as a script under the
// step's shell (the owner's login shell when none is named).
bool Starter::buildCommand(std::string& reason) {
    if (order_.interactive) {
        // cvrun runs the user's command itself: the step holds its machines
        // (and the tasks and sshd started in it) until it is ended.
        argv_ = {"/bin/sh", "-c", "while :; do sleep 3600; done"};
        return true;
    }
    if (step_->executable().length() > 0) {
        argv_.push_back(step_->executable().data());
        std::istringstream words(step_->arguments().data());
        for (std::string w; words >> w;) argv_.push_back(w);
        return true;
    }
    const std::string shell = step_->stepVars().shell().length() ? step_->stepVars().shell().data() : shell_;
    const std::string text = order_.job.command_file.data();
    const bool ok = as_owner(uid_, gid_, order_.owner.data(), [&] {
        char path[] = "/tmp/corv_stepXXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return false;
        script_path_ = path;
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        fchmod(fd, 0700);
        close(fd);
        return written;
    });
    if (!ok) {
        reason = std::string("cannot write the step's script: ") + strerror(errno);
        return false;
    }
    argv_ = {shell, script_path_};
    return true;
}

void Starter::buildEnvironment() {
    StepVars& vars = step_->stepVars();
    if (Vector<string>* own = vars.envRef.list())
        for (int i = 0; i < own->size(); ++i) step_env_.insert((*own)[i]);
    if (vars.flagIsSet(STEPVARS_FLAG_ENV_TO_ALL))
        for (const string& e : order_.job.environment) step_env_.insert(e);
    user_vars_ = {"HOME=" + home_, "USER=" + std::string(order_.owner.data()),
                  "LOGNAME=" + std::string(order_.owner.data()), "SHELL=" + shell_};
    bool has_path = false;
    for (int i = 0; i < step_env_.size(); ++i) has_path |= std::strncmp(step_env_[i].data(), "PATH=", 5) == 0;
    if (!has_path) user_vars_.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
}

int Starter::run(int report_fd) {
    std::string reason;
    if (!prepare(reason)) {
        report(report_fd, std::string(STARTER_REJECTED) + " " + reason);
        return 1;
    }
    const int status = execute(
        report_fd, [&](pid_t pid) { report(report_fd, std::string(STARTER_STARTED) + " " + std::to_string(pid)); },
        reason);
    if (status < 0) {
        report(report_fd, std::string(STARTER_REJECTED) + " " + reason);
        return 1;
    }
    if (WIFSIGNALED(status))
        report(report_fd, std::string(STARTER_SIGNALLED) + " " + std::to_string(WTERMSIG(status)));
    else
        report(report_fd, std::string(STARTER_EXITED) + " " + std::to_string(WEXITSTATUS(status)));
    return 0;
}

int Starter::execute(int watched_fd, const std::function<void(pid_t)>& started, std::string& reason) {
    buildEnvironment();
    EnvironmentBase env;
    env.initEnv(&step_env_);
    env.initPrologEnv(step_);
    Vector<char*> hosts;
    char host[256] = {0};
    if (order_.hosts.empty()) {
        gethostname(host, sizeof host - 1);
        hosts.insert(host);
    }
    for (string& name : order_.hosts) hosts.insert(const_cast<char*>(name.data()));
    env.initResourceList(step_, hosts);
    std::vector<string> vars;
    for (const std::string& v : user_vars_) vars.push_back(string(v.c_str()));
    for (string& v : vars) env.addUserVar(&v);
    char** envp = env.getTaskEnv();

    std::vector<char*> argv;
    for (std::string& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
        delete[] envp;
        reason = std::string("cannot make a pipe: ") + strerror(errno);
        return -1;
    }
    StepEnded ended;
    FileDesc in(files_[0]), out(files_[1]), err(files_[2]);
    files_[0] = files_[1] = files_[2] = -1;   // the FileDescs close them
    FileDesc* fds[3] = {&in, &out, &err};
    ProcessArgs args;
    args._spawn_type = SPAWN_SET_IDS;
    args._uid = uid_;
    args._gid = gid_;
    args._user = order_.owner;
    args._command = argv[0];
    args._arg_array = argv.data();
    args._env_array = envp;
    args._sync_event = &ended;
    args._descriptor_count = 3;
    args._descriptor_array = fds;
    StepProcess process(&args, initial_dir_.c_str());
    Thread::register_signal_handler(SIGTERM, on_sigterm);
    // The step's processes that outlive its leader become the starter's
    // children, so that it can see them end before it reports the end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = process.spawn();
    delete[] envp;
    if (pid < 0) {
        reason = "cannot start " + argv_[0] + ": " + strerror(-args._spawn_rc);
        return -1;
    }
    setpgid(pid, pid);   // the child does the same; whichever runs first
    if (started) started(pid);
    waitForStep(pid, watched_fd);
    endRestOfGroup(pid);
    return process.waitStatus();
}

// What of the step's process group outlived its leader ends before the
// step's end is reported: SIGTERM, then SIGKILL after the grace time. A
// process that made a session of its own left the group and escapes.
void Starter::endRestOfGroup(pid_t group) {
    if (!group_left(group)) return;
    end_group(group);
    if (group_gone_within(group, std::chrono::seconds(order_.grace_seconds))) return;
    killpg(group, SIGKILL);
    // SIGKILL cannot be caught: what is left is only being torn down.
    group_gone_within(group, std::chrono::seconds(10));
}

// Waits for the step's end; a kill request sends SIGTERM to its group and,
// when the step is still there after the grace time, SIGKILL. A startd that
// died (the reader of `report_fd` is gone) counts as a kill request: its
// steps go with it.
int Starter::waitForStep(pid_t pid, int report_fd) {
    bool startd_gone = report_fd < 0;   // a task watches no startd
    using clock = std::chrono::steady_clock;
    bool killing = false;
    clock::time_point deadline;
    for (;;) {
        int timeout = -1;
        if (killing) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                killpg(pid, SIGKILL);
                killing = false;
                continue;
            }
            timeout = static_cast<int>(left);
        }
        pollfd p[2] = {{wake_pipe[0], POLLIN, 0}, {report_fd, 0, 0}};
        const int n = poll(p, startd_gone ? 1 : 2, timeout);
        if (n < 0 && errno != EINTR) return -1;
        if (n <= 0) continue;
        char why = 0;
        if (!startd_gone && p[1].revents) {
            startd_gone = true;   // watched no more, whatever it said
            if (!(p[1].revents & (POLLERR | POLLHUP))) continue;
            why = 't';
        } else if (!(p[0].revents & POLLIN) || read(wake_pipe[0], &why, 1) != 1) {
            continue;
        }
        if (why == 'e') return 0;
        if (why == 't' && !killing) {
            end_group(pid);
            killing = true;
            deadline = clock::now() + std::chrono::seconds(order_.grace_seconds);
        }
    }
}
