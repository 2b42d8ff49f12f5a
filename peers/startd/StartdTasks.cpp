// Tasks started inside a running step at the request of its owner: each
// through a starter of its own, which runs the command as the owner with the
// step's environment and its output on the requester's connection. The
// starter waits for its order until the requester has its answer, so that
// the answer comes before the first byte of output.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <cstring>
#include <vector>

#include "util/FileDesc.h"
#include "util/PeerText.h"
#include "util/Printer.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "security/PeerAuthoriser.h"
#include "job/TaskSpawn.h"
#include "RunningStep.h"
#include "Startd.h"
#include "StarterLauncher.h"
#include "StarterOrder.h"

namespace {

// How many tasks (and sshds) of one step may run at a time.
constexpr size_t kMaxTasksPerStep = 256;
// How long an sshd's starter may take to say that it listens.
constexpr std::chrono::seconds kSshdStartBound{30};

int refuse(const std::string& step_id, int answer, const std::string& why) {
    dprintfx(D_ALWAYS, "Corv_startd: a task for step %s refused: %s.\n", peer_text(step_id.c_str()).data(),
             why.c_str());
    return answer;
}

std::string caller_text(const ConnectionPeer& caller) {
    const PeerIdentity& who = caller.origin.identity;
    return std::string(who.user.length() ? who.user.data() : "unknown") + " (uid " +
           std::to_string(static_cast<long>(who.uid)) + ")";
}

}  // namespace

int Startd::taskStep(const std::string& step_id, const ConnectionPeer& caller, std::shared_ptr<RunningStep>& step) {
    if (emulation_) return refuse(step_id, CV_SPAWN_STEP_NOT_FOUND, "the steps of emulated machines run no processes");
    if (!launcher_) return refuse(step_id, CV_SPAWN_REFUSED, "the startd cannot start starters");
    {
        std::lock_guard<std::mutex> hold(mtx_);
        auto it = steps_.find(step_id);
        if (it == steps_.end()) {
            const bool ended = outcomes_on_their_way_.count(outcomeKey(step_id, "")) != 0;
            return refuse(step_id, ended ? CV_SPAWN_STEP_ENDED : CV_SPAWN_STEP_NOT_FOUND,
                          ended ? "the step has ended" : "the step does not run here");
        }
        step = it->second;
        if (step->ended_line || step->vacating) return refuse(step_id, CV_SPAWN_STEP_ENDED, "the step has ended");
        if (step->step_pid == 0) return refuse(step_id, CV_SPAWN_STEP_NOT_FOUND, "the step has not started yet");
        if (step->tasks.size() >= kMaxTasksPerStep)
            return refuse(step_id, CV_SPAWN_ALL_STARTED,
                          "it has " + std::to_string(kMaxTasksPerStep) + " tasks running already");
    }
    // The task runs as the step's owner, whoever asks; only the owner and
    // the cluster's daemons may ask. Anyone else hears that there is no
    // such step.
    const bool daemon = caller.authoriser && caller.authoriser->is_daemon(caller.origin);
    const string& user = caller.origin.identity.user;
    if (!daemon && (!caller.origin.identity.established() || user.length() == 0 || user != step->order.owner))
        return refuse(
            step_id, CV_SPAWN_STEP_NOT_FOUND,
            "the request came from " + caller_text(caller) + ", not from the step's owner " + step->order.owner.data());
    return CV_SPAWN_STARTED;
}

// Starts a starter for a task of `step` with `order_fd` and `output_fd` as
// its standard input and output; the task is the step's until its starter
// ended. Answers the starter's pid, or -1 with the error number in `err`.
pid_t Startd::startTaskStarter(const std::shared_ptr<RunningStep>& step, int order_fd, int output_fd, int keep_fd,
                               int& err) {
    auto task = std::make_shared<SpawnedTask>();
    task->kept_fd = keep_fd;
    auto starter_ended = [this, step, task](int status) {
        std::lock_guard<std::mutex> hold(mtx_);
        task->ended = true;
        step->tasks.erase(task);
        if (task->kept_fd >= 0) close(task->kept_fd);
        task->kept_fd = -1;
        dprintfx(D_ALWAYS, "Corv_startd: step %s: a task's starter ended with status %d.\n", step->id.c_str(), status);
    };
    const pid_t pid = launcher_->startStarter(order_fd, output_fd, starter_ended, err);
    bool step_ended = false;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        if (pid < 0) {
            task->kept_fd = -1;  // the caller's still
            return pid;
        }
        task->starter_pid = pid;
        if (!task->ended) step->tasks.insert(task);
        step_ended = step->tasks_ended;
    }
    // A step that ended meanwhile takes its new task along (the launcher's
    // answers, and the ends it reports, need the mutex free).
    if (step_ended) launcher_->signalStarter(pid, SIGTERM);
    return pid;
}

int Startd::startTask(const std::string& step_id, const std::string& command, int output_fd,
                      const ConnectionPeer& caller, std::unique_ptr<PendingTask>& pending) {
    if (command.size() > CV_SPAWN_MAX_COMMAND)
        return refuse(step_id, CV_SPAWN_REFUSED,
                      "its command has " + std::to_string(command.size()) + " bytes, more than " +
                          std::to_string(CV_SPAWN_MAX_COMMAND));
    std::shared_ptr<RunningStep> step;
    const int allowed = taskStep(step_id, caller, step);
    if (allowed != CV_SPAWN_STARTED) return allowed;

    FileDesc* order_pipe[2] = {nullptr, nullptr};
    if (FileDesc::pipe(order_pipe) != 0) return refuse(step_id, CV_SPAWN_REFUSED, "cannot make a pipe");
    int err = 0;
    const pid_t pid = startTaskStarter(step, order_pipe[0]->fd(), output_fd, -1, err);
    delete order_pipe[0];
    if (pid < 0) {
        delete order_pipe[1];
        return refuse(step_id, CV_SPAWN_REFUSED, std::string("cannot start a starter: ") + strerror(err));
    }
    pending = std::make_unique<PendingTask>();
    pending->order_pipe = order_pipe[1];
    pending->order = step->order;
    pending->task.command = command.c_str();
    dprintfx(D_ALWAYS, "Corv_startd: step %s: a task for %s goes to starter %d.\n", step_id.c_str(),
             caller_text(caller).c_str(), pid);
    return CV_SPAWN_STARTED;
}

void Startd::releaseTask(std::unique_ptr<PendingTask> pending, bool answered) {
    if (!pending || !answered) return;  // the starter's input ends empty: it starts nothing
    if (!handOrder(pending->order_pipe, pending->order, pending->task))
        dprintfx(D_ALWAYS, "Corv_startd: step %s: the task's order could not be handed to its starter.\n",
                 pending->order.step_id.data());
}

bool Startd::handOrder(FileDesc* pipe, StarterOrder order, TaskOrder task) {
    CvStream out(pipe, XDR_ENCODE);
    return order.route(out) && out.endofrecord(TRUE) && task.route(out) && out.endofrecord(TRUE);
}

// The starter's first line: "started PORT" or "rejected REASON"; "" when
// none came within `bound`.
static std::string first_line(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    char c = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
        if (read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

int Startd::startSshd(const std::string& step_id, const ConnectionPeer& caller) {
    std::shared_ptr<RunningStep> step;
    const int allowed = taskStep(step_id, caller, step);
    if (allowed != CV_SPAWN_STARTED) return allowed;
    FileDesc* order_pipe[2] = {nullptr, nullptr};
    FileDesc* report_pipe[2] = {nullptr, nullptr};
    if (FileDesc::pipe(order_pipe) != 0) return refuse(step_id, CV_SPAWN_REFUSED, "cannot make a pipe");
    if (FileDesc::pipe(report_pipe) != 0) {
        delete order_pipe[0];
        delete order_pipe[1];
        return refuse(step_id, CV_SPAWN_REFUSED, "cannot make a pipe");
    }
    // The report pipe stays open while the sshd runs: its starter takes
    // its end for the startd's.
    const int report_fd = dup(report_pipe[0]->fd());
    delete report_pipe[0];
    int err = 0;
    const pid_t pid = startTaskStarter(step, order_pipe[0]->fd(), report_pipe[1]->fd(), report_fd, err);
    delete order_pipe[0];
    delete report_pipe[1];
    if (pid < 0) {
        delete order_pipe[1];
        close(report_fd);
        return refuse(step_id, CV_SPAWN_REFUSED, std::string("cannot start a starter: ") + strerror(err));
    }
    TaskOrder task;
    task.kind = TaskOrder::SSHD;
    const bool handed = handOrder(order_pipe[1], step->order, task);
    delete order_pipe[1];
    const std::string line = handed ? first_line(report_fd, kSshdStartBound) : "";
    const std::string started = std::string(STARTER_STARTED) + " ";
    if (line.rfind(started, 0) == 0) {
        dprintfx(D_ALWAYS, "Corv_startd: step %s: an sshd for %s listens on port %s (starter %d).\n", step_id.c_str(),
                 caller_text(caller).c_str(), line.c_str() + started.size(), pid);
        return std::atoi(line.c_str() + started.size());
    }
    launcher_->signalStarter(pid, SIGTERM);
    return refuse(step_id, CV_SPAWN_REFUSED,
                  "its sshd did not start: " + (line.empty() ? std::string("no answer from its starter") : line));
}

void Startd::endTasksOf(RunningStep& step) {
    std::vector<pid_t> starters;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        step.tasks_ended = true;
        for (const auto& task : step.tasks) starters.push_back(task->starter_pid);
    }
    for (pid_t pid : starters) launcher_->signalStarter(pid, SIGTERM);
}
