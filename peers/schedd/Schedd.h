#ifndef CV_PEERS_SCHEDD_SCHEDD_H
#define CV_PEERS_SCHEDD_SCHEDD_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include <map>
#include <set>
#include <memory>

#include "fwork/AllCommands.h"
#include "process/CvNetProcess.h"
#include "thread/GroupSyncAppender.h"
#include "FairShareOrder.h"
#include "HandOverMarks.h"
#include "JobsToHandOver.h"
#include "InteractiveSessions.h"
#include "JobLocks.h"
#include "JobQueue.h"
#include "WaitingEnds.h"

class CommandTable;
class CvStream;
class Job;
class MachineQueue;
class MonitorPrograms;
class Step;
class CkptUpdateData;
struct CheckpointRun;
struct InteractiveRequest;
struct JobSubmission;
struct SubmissionReply;
struct PeerIdentity;

// The job queue daemon of a submitting machine: takes jobs from the submit
// call over its Unix socket and keeps them in its queue on disk.
class Schedd : public CvNetProcess {
public:
    Schedd();
    ~Schedd() override;

    static Schedd* theSchedd;

    const char* myName() override { return "Corv_schedd"; }
    int transactionOrigin() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    void form_logfilename(string& name) override;

    // The command line: -f, -C core directory, -c communication directory.
    int initialize(int argc, char** argv) override;
    void config() override;
    void startThreads() override;
    void handleOpenReturn(int result) override;
    void shutdown() override;

    // Parses, stores and numbers one submission from `owner`.
    void submit(const JobSubmission& request, const PeerIdentity& owner, SubmissionReply& reply);
    // The same for an interactive session's job, whose first step's
    // changes go to `channel` from before the central manager has it.
    void submitInteractive(const InteractiveRequest& request, const PeerIdentity& owner, SubmissionReply& reply,
                           std::shared_ptr<SessionChannel> channel);
    // The session of the job closed: the job ends, each step that did not.
    void endSession(long job);
    JobQueue& queue() { return queue_; }

    // The steps the central manager orders (ScheddSteps.cpp).
    // A start order: hands the step to the startd of each of its machines;
    // false when the step is not one of this schedd's queued jobs.
    bool startStep(const std::string& id, Step& record);
    // A starter's report line from the startd on `machine`; false when the
    // change it makes could not be stored (the startd sends it again).
    bool stepStatus(const std::string& id, const std::string& machine, const std::string& line);
    // The startd on `machine` took the step: from now on it is verified
    // there like a running step, since the startd may die before the
    // step's "started" report reaches this schedd.
    void startAccepted(const std::string& id, const std::string& machine);
    // The start dispatched at `dispatch` still waits to start, or runs, on
    // `machine`: a start order whose answer was lost is sent again only
    // then (the step may have ended there meanwhile).
    bool startStillWanted(const std::string& id, const std::string& machine, long dispatch);
    // The startd on `machine` did not take the step (or cannot be reached);
    // false when the rejection could not be stored. `refused`: the startd
    // refused the start; else it does not know the step.
    bool startRefused(const std::string& id, const std::string& machine, const std::string& reason,
                      bool refused = true);
    // A terminate order; false when the step is not this schedd's.
    bool terminateStep(const std::string& id, int term_type, const std::string& user);
    void stepNotRun(const std::string& id, const std::string& messages);
    // The preempt and resume orders (ScheddSuspension.cpp): the running
    // step is suspended (or a suspended one continued) on each of its
    // machines, and reported once every startd answered. False when the
    // step is not one of this schedd's queued jobs'.
    bool preemptStep(const std::string& id, const std::string& preempting, int adapter_preemptable);
    bool resumeStep(const std::string& id);
    // The startd on `machine` answered the suspend (JobPreemptCmd) or
    // continue (JobResumeCmd) order of the step.
    void machineAnswered(const std::string& id, const std::string& machine, AllCommands order, int answer);
    // Asks the startds of the running steps whether they still run them.
    void verifySteps();
    // The startd on `machine` answered a verification; a step it does not
    // know (it died and came back, or stays unreachable) is vacated there.
    void stepVerified(const std::string& id, const std::string& machine, bool known);
    // The central manager declared `machines` down while the step ran there
    // (MachFailureCmd): the step is vacated on those whose startd does not
    // know it or cannot be reached.
    void machinesDown(const std::string& id, const std::vector<std::string>& machines);
    // Keeps what the central manager set for a step (JobQueue::markStep);
    // false, logged, when it could not be stored.
    bool markStep(const std::string& id, int prio, int ordered);
    // A move of the job was refused: the central manager is asked to
    // release the job's move-job hold (MoveOrder.h).
    void releaseMoveHold(const std::string& job_id);
    // The fair-share history (ScheddFairShare.h) and its report to the
    // central manager, queued unless one waits already.
    ScheddFairShare& fairShare() { return fair_share_; }
    void sendFairShareData();
    // While fair share is on, charges the step's user and group for the
    // machine whose part of it just ended, and reports the history.
    void chargeFairShare(const QueuedStep& step);
    // The queued jobs (into `jobs`) and their records with their steps'
    // states, each record with a reference for the caller: what a job
    // query selects from (ScheddJobQuery.h).
    std::vector<Job*> jobsForQuery(std::vector<QueuedJob>& jobs) { return jobsWithStepStates(jobs); }
    // The resynchronisation answer: every queued job with the state of its
    // steps; the jobs count as handed over once it is written.
    bool sendAllJobs(CvStream& out);
    // The master's drain and resume orders (ScheddDrain.cpp). Drained, the
    // schedd refuses new submissions and lets the jobs it holds run to
    // their end; each change is reported to the central manager at once.
    void drain();
    void resume();
    bool drained() const { return drained_; }
    // The state the schedd's record reports: 0 available, 1 drained (no job
    // left), 2 draining (drained, jobs still held).
    int reportedState();
    // The master's notice of the active central manager
    // (ScheddCMNotice.cpp): the jobs, the step reports and the records go to
    // it from then on, and the schedd's record at once, so that it sees the
    // schedd up and asks for all its jobs.
    static void enterCentralManagerNotice(CommandTable& table);
    void followCentralManager(const std::string& name);
    // True for a central manager the schedd may answer with all its jobs:
    // the one a notice named last (any of the list before the first notice).
    bool followsCentralManager(const std::string& sender);
    void sendRecordNow();
    // Checkpoints (ScheddCheckpoint.cpp). cvckpt's request of `who` for a
    // running step: "" when the order went to the startd of the step's
    // first machine (`run` then follows it), else the refusal.
    std::string checkpointStep(const std::string& id, int type, const PeerIdentity& who,
                               std::shared_ptr<CheckpointRun>& run);
    // The startd on `machine` did not take the order (or cannot be reached).
    void checkpointOrderRefused(const std::string& id, const std::string& machine, const std::string& reason);
    // A checkpoint notice from a daemon of `machine`.
    void checkpointNotice(CkptUpdateData& notice, const std::string& machine);
    // The central manager put the checkpointed step on hold: it is vacated.
    void vacateHeldStep(const std::string& id);

private:
    // The step's checkpoint ends (with its outcome, or without one when
    // the step ended first); called holding the job's lock.
    void endCheckpoint(const std::string& id, bool with_outcome, int rc, const std::string& text);
    void stopCheckpointWaits();
    bool checkpointUnderWay(const std::string& id);
    // The checkpoint under way of the step, or null.
    std::shared_ptr<CheckpointRun> checkpointRunOf(const std::string& id);
    void vacateLostStep(const std::string& id, const std::string& machine, bool starting_too);
    bool daemonUser(uid_t& uid, gid_t& gid);
    void handQueueToDaemonUser();
    void dropToDaemonUser();
    MachineQueue& startdQueue(const std::string& host);
    // Step reports are stored with the change they report, in the same
    // transaction, and kept until the central manager answered them, so
    // that neither a kill nor a quick restart loses one.
    static StepReport reportOf(AllCommands code, const QueuedStep& step, int value = 0,
                               const std::string& machine = "");
    void send(const StepReport& report);
    // The step's change (written, or dropped) with its report, when it has
    // one; false, logged, when it could not be stored; the report goes once
    // it is.
    bool putAndReport(const QueuedStep& step, StepReport* report = nullptr);
    bool dropAndReport(const QueuedStep& step, StepReport report);
    // stepStatus of a "started" line, and of any other line: a machine's
    // end, left with the step's other waiting ends.
    bool stepStartedOn(const std::string& id, const std::string& line);
    bool stepEndedOn(const std::string& id, const std::string& machine, const std::string& line);
    // Called holding the job's lock: applies `ends` (of step `id`) in their
    // order and answers each; the ends up to the step's last one are
    // stored with one write, those after it in a round of their own.
    void applyEnds(const std::string& id, const std::vector<WaitingEnds::Ticket>& ends);
    // One such round from ends[from]; answers where the next one starts.
    size_t applyEndRound(const std::string& id, const std::vector<WaitingEnds::Ticket>& ends, size_t from);
    void sendReportsLeft();
    // A terminate order is ending the step, which has not ended yet.
    bool beingTerminated(const std::string& id);
    void forgetAcceptedStart(const std::string& id, const std::string& machine);
    // Moves the job to the history when every one of its steps ended;
    // true when it moved.
    bool endJobIfDone(long number);
    // At start-up: a job whose steps all ended before the last stop but
    // that did not reach the history then (the schedd died in between).
    void endJobsLeftEnded();
    void killOn(const QueuedStep& step, const std::string& except = "");
    // The suspend or continue order to each of the step's machines, which
    // are then waited for; called holding the job's lock.
    void askMachines(const QueuedStep& step, AllCommands order);
    void askSuspensionsLeft();
    // The job number of a step id of this schedd; 0 for any other text.
    static long jobOfStep(const std::string& id);
    // Runs the job's monitor program, when it has one, for the step's new
    // state (MonitorPrograms.h).
    void runMonitor(long job, const std::string& step_id, const char* state, int code = 0);

    void endSessionsOfLastRun();
    void submitJob(const JobSubmission& request, const PeerIdentity& owner, SubmissionReply& reply,
                   int interactive, std::shared_ptr<SessionChannel> channel);
    bool openQueue(std::string& error);
    void countStepsOfEarlierJobs();
    // Leaves the job for the next JobNew to the central manager.
    void handOver(const QueuedJob& job);
    // Queues the JobNew transaction that takes the jobs waiting.
    void queueJobNew();

    JobQueue queue_;
    // The accounting history's appender, made with the queue; a step's end
    // is answered once its record is on disk (ScheddHistory.h).
    std::unique_ptr<GroupSyncAppender> history_;
    ScheddFairShare fair_share_;
    bool queue_open_ = false;
    std::atomic<bool> drained_{false};
    std::string unix_path_;
    std::atomic<int> opens_returned_{0};
    std::atomic<int> opens_ok_{0};
    // The marks of the jobs the central manager took; declared after the
    // queue it writes them in and before the queue to the central manager
    // that leaves them, so it goes between the two, writing what is left.
    HandOverMarks hand_over_marks_{queue_};
    // The jobs waiting for their JobNew; declared before the queue to the
    // central manager whose transaction takes them, so it outlives it.
    JobsToHandOver jobs_to_hand_over_{[this] { queueJobNew(); }};
    // Declared after the queue it marks jobs in, so it goes first.
    std::unique_ptr<MachineQueue> cm_queue_;
    // Step reports to the central manager, so that they never wait behind
    // a job it refuses for now.
    std::unique_ptr<MachineQueue> reports_;
    // The schedd's record to the collector port at every machine update
    // interval.
    std::unique_ptr<MachineQueue> collector_;
    void reportLoop();
    // The queues to the central manager go to `hosts`, tried in order (and
    // to its Unix socket when it runs on this machine).
    void targetCentralManager(const std::vector<string>& hosts, bool local);
    std::mutex followed_mtx_;
    std::string followed_cm_;
    // The queued jobs (into `jobs`) and their records for the central
    // manager with their steps' states, each with a reference.
    std::vector<Job*> jobsWithStepStates(std::vector<QueuedJob>& jobs);
    std::mutex mtx_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread reporter_;

    // The step updates of one job (reports of the startds, orders of the
    // central manager) one at a time, those of different jobs at once
    // (JobLocks.h); no stream wait happens under a job's lock.
    JobLocks job_locks_;
    // A step's machine ends waiting for its job's lock, stored together by
    // whoever holds it (WaitingEnds.h).
    WaitingEnds waiting_ends_;
    // One queue per execution machine, to its startd.
    std::mutex startds_mtx_;
    std::map<std::string, std::unique_ptr<MachineQueue>> startds_;
    // Verifications under way, as "step id" "\n" "machine".
    std::mutex verify_mtx_;
    std::set<std::string> verifying_;
    // Verifications asked for because the central manager declared the
    // machine down: the step goes there even if it was still starting.
    std::set<std::string> declared_down_;
    // Steps found starting at start-up: their start order to the startd
    // may have gone with the schedd's last run.
    std::set<std::string> unconfirmed_starts_;
    // The tables below: their entries are found, made and dropped under
    // it (held briefly, never across a wait); an entry's fields change
    // under its job's lock.
    std::mutex tables_mtx_;
    // The order of a suspension or resumption under way and the machines
    // whose answer it waits for, by step id.
    struct SuspensionWait {
        AllCommands order = JobPreemptCmd;
        std::set<std::string> machines;
    };
    std::map<std::string, SuspensionWait> suspension_waits_;
    // The checkpoints under way, by step id.
    std::map<std::string, std::shared_ptr<CheckpointRun>> ckpt_runs_;
    // Starting steps a startd accepted, as "step id" "\n" "machine".
    std::set<std::string> accepted_starts_;
    // The monitor programs of cvsubmit -p and -s; started while root.
    std::unique_ptr<MonitorPrograms> monitors_;
    // The open interactive sessions, by job.
    InteractiveSessions sessions_;
};

#endif
