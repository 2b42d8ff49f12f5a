#ifndef CV_PEERS_SCHEDD_MONITORRUNNER_H
#define CV_PEERS_SCHEDD_MONITORRUNNER_H

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "MonitorWire.h"

// The monitor runner: a small single-threaded helper the schedd starts
// while it is still root, so that the schedd itself can give root up for
// good. It takes runs from the schedd over `fd` (its end of a sequenced
// socket pair), starts each program in a session of its own as the run's
// user (initgroups, setgid, setuid; never as root: a run for uid 0, or for
// a name that is not that uid, is refused), kills the session once the
// run's time-out passes, and answers every run with its outcome. Runs of
// one job go one after the other, in the order they came; at most
// kMaxRunning programs run at once. When the schedd closes its end the
// runner takes no more runs, lets the running ones end (or time out) and
// returns.
class MonitorRunner {
public:
    static constexpr size_t kMaxRunning = 32;

    explicit MonitorRunner(int fd);
    MonitorRunner(const MonitorRunner&) = delete;
    MonitorRunner& operator=(const MonitorRunner&) = delete;

    // The loop; answers the exit status of the runner.
    int run();

private:
    using Clock = std::chrono::steady_clock;
    struct Child {
        MonitorRun run;
        Clock::time_point deadline;
        bool killed = false;
    };

    void take(const std::string& packet);
    void startWaiting();
    // Answers the child's pid, or -1 with the reason.
    pid_t start(const MonitorRun& run, std::string& why);
    void reap();
    void killOverdue();
    int msUntilNextDeadline() const;
    void answer(const MonitorOutcome& outcome);

    int fd_;
    bool closed_ = false;
    std::deque<MonitorRun> waiting_;
    std::map<pid_t, Child> running_;
    std::set<long> busy_jobs_;
};

#endif
