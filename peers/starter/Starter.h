#ifndef CV_PEERS_STARTER_STARTER_H
#define CV_PEERS_STARTER_STARTER_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "StarterOrder.h"
#include "util/Vector.h"
#include "util/string.h"

class Job;
class JobStep;

// Runs one step as its owner: parses the job, finds the step, opens its
// standard input, output and error as the owner in its initial directory,
// builds its environment and starts its command in a process group of its
// own. A SIGTERM to the starter kills that group: SIGTERM, then SIGKILL
// after the grace time. The group goes the same way once its leader ended,
// before the end is reported.
class Starter {
public:
    explicit Starter(const StarterOrder& order) : order_(order) {}
    ~Starter();

    // Answers the starter's exit status; the outcome is on `report_fd`.
    int run(int report_fd);
    // Runs `command` as a task of the running step (TaskOrder): as the
    // owner, with the step's environment, its output and error on
    // `output_fd`. Answers the task's exit status (128 + the signal that
    // ended it); a task that cannot start has the reason written on
    // `output_fd` and answers 1.
    int runTask(const std::string& command, int output_fd);
    // Runs an sshd for the running step as its owner (StarterSshd.cpp):
    // with a host key of its own, on a free port of this machine's address
    // only. Reports "started PORT" once it listens, or "rejected REASON",
    // on `report_fd`; answers when the sshd ended.
    int runSshd(int report_fd);

private:
    bool prepare(std::string& reason);
    bool findOwnerAndStep(std::string& reason);
    bool openTaskFiles(int output_fd, std::string& reason);
    bool openFiles(std::string& reason);
    bool buildCommand(std::string& reason);
    void buildEnvironment();
    // Starts argv_ as the owner with files_ and the step's environment,
    // calls `started` with its pid, waits for it (a kill request or the end
    // of `watched_fd`'s reader ends it; -1 watches nothing) and for the rest
    // of its group. Answers its wait status, or -1 with `reason`.
    int execute(int watched_fd, const std::function<void(pid_t)>& started, std::string& reason);
    int waitForStep(pid_t pid, int report_fd);
    void endRestOfGroup(pid_t group);

    StarterOrder order_;
    Job* job_ = nullptr;
    JobStep* step_ = nullptr;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string home_, shell_, initial_dir_;
    int files_[3] = {-1, -1, -1};
    std::vector<std::string> argv_;
    std::string script_path_;
    Vector<string> step_env_;
    std::vector<std::string> user_vars_;
};

#endif
