#ifndef CV_PEERS_STARTD_STARTD_H
#define CV_PEERS_STARTD_STARTD_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GivenUpStarts.h"
#include "OutcomeStore.h"
#include "process/CvNetProcess.h"

class CommandTable;
class EmulatedMachines;
class FeskStat;
class StarterLauncher;
class MachineQueue;
struct StarterOrder;
struct StartdCheckpointRequest;
class CkptUpdateData;

// An order its schedd sent again after the answer was lost, for a start
// that runs here already (the same dispatch time): taken, not carried out a
// second time; logged.
bool same_start_again(const StarterOrder& order, long running_dispatch);
// Every process of the process group `group` is stopped (or on its way
// out); also when none is left.
bool group_stopped(pid_t group);
struct TaskOrder;
class FileDesc;
struct ConnectionPeer;

// The execution daemon of a compute machine: reports the machine to the
// central manager's collector at start-up and at the machine update
// interval, and runs each step it is given through a starter.
class Startd : public CvNetProcess {
public:
    Startd();
    ~Startd() override;

    static Startd* theStartd;

    const char* myName() override { return "Corv_startd"; }
    int transactionOrigin() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    void form_logfilename(string& name) override;

    // -f, -d (start drained), -e N (emulate the first N machines of the
    // cluster's hosts file), -C core directory, -c communication directory.
    int initialize(int argc, char** argv) override;
    void config() override;
    void startThreads() override;
    void handleOpenReturn(int result) override;
    void shutdown() override;

    // The emulated machine whose address connection `fd` reached; "" when
    // the startd emulates none or the connection reached no such address.
    std::string orderedMachine(int fd) const;
    bool emulating() const { return emulation_ != nullptr; }

    // Answers "" when the step was handed to a starter (or, emulating, runs
    // on `machine`), else why not.
    std::string startStep(const StarterOrder& order, const std::string& machine = "");
    // SIGTERM to the step's starter, which ends the step's process group;
    // false when no such step runs. Emulating, `machine` is the machine
    // ordered ("" for every one the step runs on).
    bool killStep(const std::string& step_id, const std::string& machine = "");
    // The schedd's suspend order (StepSuspension.cpp): the step's process
    // group gets SIGSTOP, and the answer waits until every process of it is
    // seen stopped. Emulating, the step's clock stops.
    enum SuspendAnswer { SUSPEND_NOT_HERE = 0, SUSPEND_DONE = 1, SUSPEND_NOT_YET = 2 };
    int suspendStep(const std::string& step_id, const std::string& machine = "");
    // The continue order: SIGCONT to a suspended step's group; true when the
    // step runs here (a step that is not suspended is left as it is).
    bool continueStep(const std::string& step_id, const std::string& machine = "");
    // Flush: every step is vacated and no new one taken until resume().
    // Emulating, `machine` is the machine ordered ("" for all of them).
    void flush(const std::string& machine = "");
    // Drain: the steps that run go on, no new one is taken until resume().
    void drain(const std::string& machine = "");
    void resume(const std::string& machine = "");
    // A wall-clock limit order; false when the step does not run here.
    bool limitReached(const std::string& step_id, int limit_type, const std::string& machine = "");
    // What the step uses here (StartdFeskStat.cpp): 0 with `into` filled,
    // or the answer code of a step that does not run on `machine` or of a
    // cluster that does not enforce consumable resources.
    int feskStat(const std::string& step_id, const std::string& machine, FeskStat& into);
    // 1 the step runs, 2 its outcome is on its way to the schedd, 0 unknown.
    // An unknown start dispatched at `dispatch` (not 0) is given up: its
    // order is refused should it still arrive.
    int stepKnown(const std::string& step_id, const std::string& machine = "", long dispatch = 0);
    // The refusal of a start its schedd gave up ("" for any other), logged;
    // called holding the start lock.
    std::string givenUpStart(const StarterOrder& order, const std::string& machine);
    // The step ended on `machine` and its end has not reached its schedd:
    // an order for it, sent again when its answer was lost, is taken
    // without running the step again. Called holding the start lock.
    bool endOnItsWay(const StarterOrder& order, const std::string& machine);
    // The step's outcome report, sent as `origin`, left its queue
    // (delivered or given up).
    void outcomeLeft(const std::string& step_id, const std::string& origin);
    // The schedd answered the outcome kept in `file`: it is kept no more.
    void outcomeTaken(const std::string& file);
    // Sends a machine report now (emulating: of `machine`, "" for all).
    void reportMachine(const std::string& machine = "");
    // Lines to their steps' schedds that are no outcome (a start's), each
    // sent as its machine `origin` ("" for this host), queued in their order under one take of the startd's lock:
    // a wave of starts told line by line had a start order wait behind each
    // line's take of it.
    struct StepLine {
        std::string origin;
        std::string step_id;
        std::string line;
    };
    void tellScheddLines(const std::vector<StepLine>& lines);
    // The outcomes of steps that ended together, each sent as its machine:
    // kept on disk with one sync of the directory for all, then queued.
    struct StepEnd {
        std::string origin;
        std::string step_id;
        std::string line;
        long dispatch = 0;   // the ended run's start order (0: not known)
    };
    void tellScheddEnds(const std::vector<StepEnd>& ends);
    std::string state();

    // A task of a running step (StartdTasks.cpp): checks that `caller` may
    // start `command` in the step `step_id` here (the step's owner, or a
    // daemon of the cluster) and has a starter wait for it, with
    // `output_fd` as its output. Answers 1 with `pending` set, or the
    // negative answer of lib/job/TaskSpawn.h (logged with the reason).
    struct PendingTask;
    int startTask(const std::string& step_id, const std::string& command, int output_fd, const ConnectionPeer& caller,
                  std::unique_ptr<PendingTask>& pending);
    // Hands the waiting starter its order once the caller has the answer
    // (`answered`), else lets it end without one.
    void releaseTask(std::unique_ptr<PendingTask> pending, bool answered);
    // An sshd for the step `step_id` (StartdTasks.cpp), after the same
    // checks as a task: answers its port once it listens, or a negative
    // answer of lib/job/TaskSpawn.h.
    int startSshd(const std::string& step_id, const ConnectionPeer& caller);
    // The master's notice of a central manager that came up
    // (StartdCMNotice.cpp): the machine report goes to it at once.
    static void enterCentralManagerNotice(CommandTable& table);
    // The reports go to the central manager `name` from then on.
    void followCentralManager(const std::string& name);
    // Checkpoints (StartdCheckpoint.cpp): the schedd's order for a step
    // that runs here goes to the master of this machine; "" once queued,
    // else why not.
    std::string checkpointStep(const StartdCheckpointRequest& request);
    // The master's notice of a checkpoint's start, to the step's schedd.
    void checkpointNotice(CkptUpdateData& notice);

private:
    struct RunningStep;
    // Takes emulate_count_ machines of the hosts file; 0 or -1 (logged).
    int startEmulation();
    void reportLoop();
    void followStarter(std::shared_ptr<RunningStep> step, int report_fd);
    void dropToDaemonUser();
    // The step ended: its tasks' starters get SIGTERM (StartdTasks.cpp).
    void endTasksOf(RunningStep& step);
    // 1 with `step` when `caller` may start a task in it, else the
    // negative answer (logged).
    int taskStep(const std::string& step_id, const ConnectionPeer& caller, std::shared_ptr<RunningStep>& step);
    pid_t startTaskStarter(const std::shared_ptr<RunningStep>& step, int order_fd, int output_fd, int keep_fd,
                           int& err);
    static bool handOrder(FileDesc* pipe, StarterOrder order, TaskOrder task);
    // The starter's line to the step's schedd.
    void tellSchedd(const std::string& step_id, const std::string& line, bool outcome = false,
                    const std::string& origin = "");
    // The queue to the schedd on `host` for what is sent as the machine
    // `origin` ("" for this host); called holding the startd's mutex.
    std::unique_ptr<MachineQueue>& scheddQueue(const std::string& host, const std::string& origin = "");
    // Keeps the outcome on disk; answers its file, "" when it is not kept.
    std::string keepOutcome(const std::string& step_id, const std::string& line, const std::string& origin);
    // The same for several at once: one file name ("" or not kept) each.
    std::vector<std::string> keepOutcomes(const std::vector<StepEnd>& ends);
    // One outcome of `key` left its queue (or never entered it).
    void countOutcomeOff(const std::string& key);
    // `dispatch` names the run an outcome ends (0: not known, as for an
    // outcome kept across a restart).
    void queueForSchedd(const std::string& step_id, const std::string& line, bool outcome, const std::string& origin,
                        const std::string& kept_file, long dispatch = 0);
    // queueForSchedd's work, called holding the startd's mutex.
    void queueForScheddLocked(const std::string& step_id, const std::string& line, bool outcome,
                              const std::string& origin, const std::string& kept_file, long dispatch);
    // The daemon user's ids when the startd was started as root with one;
    // false when it runs as it was started.
    bool daemonUser(uid_t& uid, gid_t& gid) const;
    // Opens the outcome files and sends what they keep again.
    void resendKeptOutcomes();

    int emulate_count_ = 0;
    std::unique_ptr<EmulatedMachines> emulation_;
    std::atomic<bool> drained_{false};
    std::atomic<bool> flushed_{false};
    std::string unix_path_;
    std::atomic<int> opens_returned_{0};
    std::atomic<int> opens_ok_{0};
    std::unique_ptr<MachineQueue> collector_;
    void targetCollector(const std::vector<string>& hosts, bool local);
    std::mutex followed_mtx_;
    std::string followed_cm_;
    // Starts the starters and signals the steps, with the ids the startd
    // was started with.
    std::unique_ptr<StarterLauncher> launcher_;

    // Held from the check of a start against the given-up starts until the
    // step is registered, and from a verification's look-up until its
    // start is given up, so neither slips between the other's two steps.
    // Taken before the emulation's lock and the startd's own.
    std::mutex starts_mtx_;
    GivenUpStarts given_up_starts_;
    std::mutex mtx_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread reporter_;
    std::map<std::string, std::shared_ptr<RunningStep>> steps_;
    std::map<std::string, std::thread> followers_;
    // Steps whose outcome report has not left its queue yet, by step id
    // and the machine it is sent as (outcomeKey).
    static std::string outcomeKey(const std::string& step_id, const std::string& origin) {
        return step_id + "\n" + origin;
    }
    std::map<std::string, int> outcomes_on_their_way_;
    // The start order of the last run whose outcome is on its way, where it
    // is known: a start dispatched anew is another run, not that one again.
    std::map<std::string, long> dispatches_on_their_way_;
    // The outcomes the schedds have not answered yet, on disk.
    OutcomeStore kept_outcomes_;
    // One queue per schedd host that has steps here and machine they are
    // sent as: the reports of one machine keep their order and their
    // connection, and no machine's report waits behind another's.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<MachineQueue>> schedds_;
    // The checkpoint orders to the master of this machine.
    std::unique_ptr<MachineQueue> master_;
};

#endif
