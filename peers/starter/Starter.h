#ifndef CV_PEERS_STARTER_STARTER_H
#define CV_PEERS_STARTER_STARTER_H

#include <sys/types.h>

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

private:
    bool prepare(std::string& reason);
    bool openFiles(std::string& reason);
    bool buildCommand(std::string& reason);
    void buildEnvironment();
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
