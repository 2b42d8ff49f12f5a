#ifndef MASTER_MASTERUSERPROCESS_H
#define MASTER_MASTERUSERPROCESS_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "thread/Event.h"
#include "thread/Process.h"
#include "util/FileDesc.h"
#include "util/string.h"

// What a tool's process is started with and the event its end posts. A
// base of its own, constructed before the Process and destroyed after it:
// the Process's destructor waits for an end report still being posted, so
// the event must outlive it.
struct UserProcessStart {
    ProcessArgs start_args_;
    Event end_event_;
};

// A tool the master runs for a job step as the job's user (the checkpoint
// and migration tools of the checkpoint product). Its argument vector and
// environment are made before it is started, so the child only switches
// ids and execs: a new process group, the user's groups, gid and uid (the
// ids are checked once switched), standard input and output on /dev/null,
// standard error on a pipe the master reads, every other descriptor
// closed. Reference counted: the run that started it and the user-process
// list each hold one; the last release deletes it.
class MasterUserProcess : private UserProcessStart, public Process {
public:
    enum Kind { USER_PROCESS = 0, KESTO_CHECKPOINT = 1, KESTO_MIGRATION = 2 };

    // `argv[0]` is the program's full path; `env` is the whole environment.
    MasterUserProcess(const string& cmd_name, const string& id, uid_t uid, gid_t gid, const string& user,
                      std::vector<std::string> argv, std::vector<std::string> env);
    ~MasterUserProcess() override;

    virtual int type() const { return USER_PROCESS; }
    const string& cmdName() const { return cmd_name_; }
    const string& stepId() const { return id_; }

    void get_ref() { refs_.fetch_add(1); }
    // Deletes the object when the count reaches 0; never goes below 0.
    void rel_ref();

    // Standard output goes to a pipe the master reads, not to /dev/null;
    // called before open().
    void captureStdOut() { capture_out_ = true; }
    // Starts the tool: 0, or the errno value of the failure (the fork's,
    // the exec's or the id switch's).
    int open();
    // What the tool writes on standard error until it closes it (the first
    // 64 KiB of it); then waits for the tool's end. Answers the wait status.
    int collectStdErrAndWait(std::string& err_text);
    // The master's ends of the tool's standard output (with captureStdOut)
    // and standard error pipes, -1 once closed.
    int outFd() const { return out_read_; }
    int errFd() const { return err_read_; }
    // Closes the master's ends of the pipes.
    void closeOutputs();
    // Waits for the tool's end; answers the wait status.
    int waitForEnd();

protected:
    // In the child, after the id switch: a new process group, the ids
    // checked, then the exec. Returns (with errno set) only on a failure,
    // which the start reports.
    void execIt() override;
    // In the child, before the exec; only async-signal-safe calls.
    virtual void prepareChildEnvironment() {}
    // The environment as execve takes it; subclasses may add entries before
    // open().
    std::vector<char*> env_ptrs_;

private:
    string cmd_name_;
    string id_;
    uid_t uid_;
    gid_t gid_;
    std::vector<std::string> argv_;
    std::vector<std::string> env_;
    std::vector<char*> argv_ptrs_;
    std::atomic<int> refs_{1};
    bool capture_out_ = false;
    int out_read_ = -1;
    int err_read_ = -1;
};

// The checkpoint product's tools. An abort for the soft checkpoint time
// limit marks the tool, so that its end is reported with the limit's text.
// The checkpoint tool and the migration tools are kinds of their own, so
// that an abort or a verify for a step's migration never finds the step's
// checkpoint, nor the other way round.
class MasterUserKestoCheckpointProcess : public MasterUserProcess {
public:
    // `log_prefix`, when not empty, is the log directory and "/ckptlog.":
    // the child sets CV_KESTO_LOG to it followed by its pid, unless the
    // environment sets the variable already.
    MasterUserKestoCheckpointProcess(const string& cmd_name, const string& id, uid_t uid, gid_t gid,
                                     const string& user, std::vector<std::string> argv,
                                     std::vector<std::string> env, const std::string& log_prefix,
                                     Kind kind = KESTO_CHECKPOINT);
    int type() const override { return kind_; }

    std::atomic<bool> soft_limit_exceeded{false};

protected:
    void prepareChildEnvironment() override;

private:
    // "CV_KESTO_LOG=<prefix>" with room for the pid, filled in the child.
    std::vector<char> log_var_;
    size_t log_var_prefix_ = 0;
    Kind kind_;
};

#endif
