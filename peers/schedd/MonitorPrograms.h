#ifndef CV_PEERS_SCHEDD_MONITORPROGRAMS_H
#define CV_PEERS_SCHEDD_MONITORPROGRAMS_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "thread/HelperProcess.h"

struct QueuedJob;

// The monitor program a job was submitted with (cvsubmit -p, or the
// step-notify program with -s) and its argument, which may hold a secret
// (the submission's token): it is handed to the program in its environment
// as CORV_MONITOR_ARG, never on its command line, and never logged.
struct JobMonitor {
    std::string program;
    std::string arg;
};

// The schedd's side of the monitor programs. start() runs the monitor
// runner (Corv_schedd_monitor, MonitorRunner.h) while the schedd is still
// root; stepChanged() hands it one run of a job's program for a step's new
// state, as the job's owner, with the time-out of CORV_MONITOR_TIMEOUT
// seconds (kDefaultTimeoutSeconds when unset or not a number from 1 to
// 86400). Each outcome is logged by a reader thread. Calls may come from
// any thread.
//
// The program runs as: PROGRAM STEP_ID STATE CODE, where STATE is Running,
// Completed or Removed and CODE the step's completion code (a wait status,
// 0 but for Completed), in the job's initial directory (or "/"), with HOME,
// USER, LOGNAME, SHELL, PATH and CORV_MONITOR_ARG (when the job has an
// argument) as its environment, standard input and output on /dev/null.
class MonitorPrograms {
public:
    static constexpr int kDefaultTimeoutSeconds = 60;

    MonitorPrograms();
    // Closes the socket to the runner (which lets running programs end
    // within their time-out) and joins the reader.
    ~MonitorPrograms();
    MonitorPrograms(const MonitorPrograms&) = delete;
    MonitorPrograms& operator=(const MonitorPrograms&) = delete;

    // Starts the runner found beside this program; false with the reason.
    bool start(std::string& error);
    void stepChanged(const QueuedJob& job, const JobMonitor& monitor, const std::string& step_id,
                     const char* state, int code);
    int timeoutSeconds() const { return timeout_; }
    // The runner started and has not ended.
    bool available() const { return runner_up_; }

private:
    void readOutcomes();

    int timeout_;
    int sock_ = -1;
    std::atomic<bool> runner_up_{false};
    HelperProcess runner_;
    std::mutex mtx_;
    long next_id_ = 1;
    // What each run not yet answered is, for its log line.
    std::map<long, std::string> pending_;
    std::thread reader_;
};

#endif
