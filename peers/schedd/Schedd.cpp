/*
 * Runs the job queue daemon of a submitting machine, from start-up through the storing of
 * submissions to an ordered stop. initialize ties command codes to transaction classes, config
 * opens the on-disk queue and makes three outgoing queues to the central manager, and startThreads
 * resumes what the last run left before it starts the reporter and the listeners. A submission is
 * checked, committed to the queue and only then handed over for a JobNew transaction. The code
 * relies on config having run before startThreads. stopping_, guarded by mtx_, ends the reporter
 * loop, and root is given up once both listeners have reported their open.
 */
#include "Schedd.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "InteractiveSessionTransaction.h"
#include "JobNewTransaction.h"
#include "MonitorPrograms.h"
#include "MoveOrder.h"
#include "StepMarkTransaction.h"
#include "ScheddCheckpoint.h"
#include "ScheddJobQuery.h"
#include "ScheddModifyOrder.h"
#include "ScheddOrders.h"
#include "ScheddRecordTransaction.h"
#include "SubmitTransaction.h"
#include "FairShare/FairShare.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/AllCommands.h"
#include "process/CommandTable.h"
#include "config/MachineQueue.h"
#include "fwork/RouteWords.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobSubmission.h"
#include "job/StepHistory.h"
#include "job/SubmitCall.h"
#include "security/PeerIdentity.h"
#include "util/Directory.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

constexpr int kDefaultStreamPort = 9605;
constexpr const char* kLogFileName = "ScheddLog";
constexpr const char* kQueueFileName = "job_queue.db";

// Null until a configuration is loaded. netprocessStreamPort and config test for that; the other
// callers here dereference the result and so depend on config's check.
CvCluster* cluster() { return CvConfig::this_cluster; }

}  // namespace

Schedd* Schedd::theSchedd = nullptr;

Schedd::Schedd() : CvNetProcess(CV_XactSchedd) { theSchedd = this; }

// Tears down in dependency order: the reporter thread first, since it puts records into
// collector_, then the listeners and services, and only then the queues that their work may still
// use.
Schedd::~Schedd() {
    {
        // The flag changes under mtx_, so reportLoop cannot test it, find it false and then miss
        // the notification before it starts to wait.
        std::lock_guard<std::mutex> hold(mtx_);
        stopping_ = true;
        wake_.notify_all();
    }
    // The thread is joinable only if startThreads got as far as starting it; joining a thread that
    // never ran would throw.
    if (reporter_.joinable()) reporter_.join();
    if (collector_) collector_->shutdown();
    wakeUpListenSockets();
    waitForListenSockets();
    stopServices();
    // The startd queues report refusals through the central manager's queue.
    {
        std::lock_guard<std::mutex> hold(startds_mtx_);
        for (auto& [host, q] : startds_) q->shutdown();
    }
    if (reports_) reports_->shutdown();
    if (cm_queue_) cm_queue_->shutdown();
    monitors_.reset();
    if (theSchedd == this) theSchedd = nullptr;
}

int Schedd::transactionOrigin() { return CV_XactSchedd; }

int Schedd::netprocessStreamPort() { return cluster() ? cluster()->get_schedd_stream_port() : kDefaultStreamPort; }

const char* Schedd::netprocessUnixPath() {
    // Built once and kept in a member, because the caller gets a bare pointer that must stay valid
    // after the return.
    if (unix_path_.empty()) unix_path_ = std::string(commDirectory().data()) + "/" + SCHEDD_UNIX_SOCKET_NAME;
    return unix_path_.c_str();
}

void Schedd::form_logfilename(string& name) { name = logFileInLogDirectory(kLogFileName); }


// The commands are entered even when the base initialisation or the option parsing failed; rc
// carries that failure to the caller. Options are parsed only after the base class succeeded.
int Schedd::initialize(int argc, char** argv) {
    int rc = CvNetProcess::initialize(argc, argv);
    if (rc == 0) rc = parseDaemonOptions(argc, argv);
    CommandTable& table = processCommandTable();
    table.enter(JobArrivedCmd, transaction_name(JobArrivedCmd), CommandDriver<SubmitTransaction>::run);
    table.enter(APIEventCmd, transaction_name(APIEventCmd), CommandDriver<InteractiveSessionTransaction>::run);
    table.enter(JobStartCmd, transaction_name(JobStartCmd), CommandDriver<StartOrderTransaction>::run);
    table.enter(JobStatusCmd, transaction_name(JobStatusCmd), CommandDriver<StepStatusTransaction>::run);
    table.enter(JobTerminateCmd, transaction_name(JobTerminateCmd), CommandDriver<TerminateOrderTransaction>::run);
    table.enter(SendAllJobsCmd, transaction_name(SendAllJobsCmd), CommandDriver<SendAllJobsTransaction>::run);
    table.enter(JobNotRunCmd, transaction_name(JobNotRunCmd), CommandDriver<NotRunTransaction>::run);
    table.enter(JobModifyCmd, transaction_name(JobModifyCmd), CommandDriver<ModifyOrderTransaction>::run);
    table.enter(QueryJobScheddCmd, transaction_name(QueryJobScheddCmd), CommandDriver<ScheddJobQuery>::run);
    enterCheckpointCommands(table);
    // One transaction class serves both codes here and in the loops below, so each code still
    // needs its own entry to be dispatched.
    for (AllCommands code : {JobPreemptCmd, JobResumeCmd})
        table.enter(code, transaction_name(code), CommandDriver<SuspensionOrderTransaction>::run);
    for (AllCommands code : {EnableNegotiatorQueue, SendAllReservationsCmd})
        table.enter(code, transaction_name(code), CommandDriver<ResynchronisationNoticeTransaction>::run);
    for (AllCommands code : {JobFlagsCmd, JobPrioCmd})
        table.enter(code, transaction_name(code), CommandDriver<StepMarkTransaction>::run);
    for (AllCommands code : {MachFailureCmd, JobEligibleCmd})
        table.enter(code, transaction_name(code), CommandDriver<NotedOrderTransaction>::run);
    for (AllCommands code : {DrainCmd, ResumeCmd})
        table.enter(code, transaction_name(code), CommandDriver<DrainOrderTransaction>::run);
    enterCentralManagerNotice(table);
    enterMoveOrder(table);
    enterFairShareOrder(table);
    return rc;
}

// Needs a loaded configuration. On failure it returns false with the reason in `error`; the spool
// directory comes first because both the history and the queue file are placed in it.
bool Schedd::openQueue(std::string& error) {
    const string& spool = cluster()->get_spool_directory();
    if (make_directories(spool.data(), 0755) != 0) {
        error = std::string("cannot make the spool directory ") + spool.data() + ": " + strerror(errno);
        return false;
    }
    history_ = step_history_appender(spool.data());
    // The queue makes its files for the schedd alone (JobQueue.h).
    return queue_.open(std::string(spool.data()) + "/" + kQueueFileName, error);
}

// Jobs queued by a schedd that did not count their steps yet are counted
// once, from their job command files.
void Schedd::countStepsOfEarlierJobs() {
    for (long number : queue_.uncountedJobs()) {
        QueuedJob queued;
        Job* job = queue_.find(number, queued) ? job_for_central_manager(queued) : nullptr;
        // Preset for the case where no record could be built, since countSteps then never runs and
        // has no chance to give a reason of its own.
        std::string error = "its job command file no longer parses";
        if (job && queue_.countSteps(number, job->stepCount(), error)) {
            // The record is a counted reference, so it is released on this path and again below
            // when countSteps fails; only a null job skips both.
            job->rel_ref(__PRETTY_FUNCTION__);
            continue;
        }
        if (job) job->rel_ref(__PRETTY_FUNCTION__);
        dprintfx(D_ALWAYS, "Corv_schedd: the steps of job %ld cannot be counted: %s\n", number, error.c_str());
    }
}

void Schedd::config() {
    // A repeated call changes nothing: the open queue and the queues to the central manager stay
    // as the first call made them.
    if (queue_open_) return;
    std::string error;
    if (!cluster() || !openQueue(error)) {
        dprintfx(D_ALWAYS, "Corv_schedd: cannot open the job queue: %s\n", error.c_str());
        failStart("Start-up failed.");
    }
    queue_open_ = true;
    countStepsOfEarlierJobs();
    // Comes after the open and the counting, when the queue's files exist, and long before
    // dropToDaemonUser, after which this process could no longer change their owner.
    handQueueToDaemonUser();
    const std::vector<QueuedJob> jobs = queue_.pending();
    dprintfx(D_ALWAYS, "Corv_schedd: %d jobs in the queue.\n", static_cast<int>(jobs.size()));

    std::vector<string> hosts;
    const Vector<string>& list = cluster()->get_central_manager_list();
    for (int i = 0; i < list.size(); ++i) hosts.push_back(list[i]);
    string target("central manager on ");
    target += hosts.empty() ? string("(none)") : hosts[0];
    cm_queue_ = std::make_unique<MachineQueue>(MachineQueue::CM_QUEUE, nullptr, target);
    cm_queue_->setRetryDelay(5000);
    reports_ = std::make_unique<MachineQueue>(MachineQueue::CM_QUEUE, nullptr, target);
    reports_->setRetryDelay(5000);
    collector_ = std::make_unique<MachineQueue>(MachineQueue::CM_QUEUE, nullptr, target);
    collector_->setTimeout(10000);
    // Must follow the creation of all three queues, since it dereferences each of them without a
    // test.
    targetCentralManager(hosts, true);
}

// Points all three queues at the same hosts; only the collector queue uses a different port. The
// label names just the first host: with hosts "a" and "b" it reads "central manager on a", though
// both are passed to setTarget.
void Schedd::targetCentralManager(const std::vector<string>& hosts, bool local) {
    // On the central manager's machine its Unix socket, which serves the
    // same transactions as the collector port.
    string unix_path;
    if (local) {
        unix_path = commDirectory();
        unix_path += "/Corv_negotiator_stream";
    }
    string label("central manager on ");
    label += hosts.empty() ? string("(none)") : hosts[0];
    cm_queue_->setTarget(hosts, cluster()->get_cm_stream_port(), unix_path, label);
    reports_->setTarget(hosts, cluster()->get_cm_stream_port(), unix_path, label);
    collector_->setTarget(hosts, cluster()->get_cm_collector_stream_port(), unix_path, label);
}

// Wakes the reporter so that it can finish, but does not wait for it; the join is left to the
// destructor.
void Schedd::shutdown() {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        stopping_ = true;
        wake_.notify_all();
    }
    stopCheckpointWaits();
    CvNetProcess::shutdown();
}

// One record at start-up, then one every machine update interval, so that
// the central manager's monitoring sees the schedd up.
void Schedd::reportLoop() {
    // At least one second: with an interval of 0 or less the timed wait below would return at once
    // and the loop would send records without pause.
    const int interval = std::max(1, cluster()->get_machine_update_interval());
    std::unique_lock<std::mutex> hold(mtx_);
    while (!stopping_) {
        // mtx_ is released while the record is queued and the steps are verified, so shutdown can
        // set stopping_ without waiting for that work.
        hold.unlock();
        collector_->enQueue(new ScheddRecordTransaction(reportedState()));
        dprintfx(D_ALWAYS, "Corv_schedd: schedd record sent to the collector.\n");
        verifySteps();
        hold.lock();
        // The predicate makes a spurious wake-up go on waiting, while a stop ends the wait early.
        // The lock is held again on return, as the loop's test of stopping_ requires.
        wake_.wait_for(hold, std::chrono::seconds(interval), [this] { return stopping_; });
    }
}

// Returns without waiting for the central manager. jobs_to_hand_over_ was built with queueJobNew
// as its callback, which is how an added job gets its transaction.
void Schedd::handOver(const QueuedJob& job) { jobs_to_hand_over_.add(job); }

void Schedd::queueJobNew() {
    // The transaction is given the whole collection of waiting jobs rather than one job, along
    // with the queue and the marks it needs to record what was taken.
    cm_queue_->enQueue(new JobNewTransaction(jobs_to_hand_over_, queue_, hand_over_marks_));
}

bool Schedd::markStep(const std::string& id, int prio, int ordered) {
    std::string error;
    if (queue_.markStep(id, prio, ordered, error)) return true;
    dprintfx(D_ALWAYS, "Corv_schedd: cannot store the marks of step %s: %s\n", peer_text(id.c_str()).data(),
             error.c_str());
    return false;
}

void Schedd::releaseMoveHold(const std::string& job_id) { cm_queue_->enQueue(new MoveHoldReleaseTransaction(job_id)); }

void Schedd::sendFairShareData() {
    if (fair_share_.sendWanted()) reports_->enQueue(new FairShareDataTransaction(fair_share_));
}

// The job must still be in the queue when this is called, because its owner and the step's group
// come from the job's record; once it is gone, nothing is charged.
void Schedd::chargeFairShare(const QueuedStep& step) {
    if (!FairShare::isOn()) return;
    // One reading of the clock serves both the held time and the charge, so the two cannot
    // disagree.
    const int64_t now = time(nullptr);
    const double seconds = held_seconds(step, now);
    QueuedJob job;
    if (seconds <= 0 || !queue_.find(step.job, job)) return;
    fair_share_.charge(job.owner, fair_share_group_of(job, step.number), seconds, now);
    sendFairShareData();
}

// The order matters: jobs, steps and reports left by the last run are dealt with before the
// listeners start, so new requests arrive after that work has been set going.
void Schedd::startThreads() {
    // What was not handed over before the last stop goes now, once.
    int waiting = 0;
    for (const QueuedJob& job : queue_.pending())
        if (!job.handed_over) handOver(job), ++waiting;
    dprintfx(D_ALWAYS, "Corv_schedd: %d jobs to hand to the central manager.\n", waiting);
    // Collected before the reporter thread starts, since that thread calls verifySteps in its
    // first round without any delay.
    for (const QueuedStep& step : queue_.activeSteps())
        if (step.state == "starting") unconfirmed_starts_.insert(step.id);
    // The runner is started while the schedd is still root, so that monitor
    // programs can run as their owners once it runs as the daemon user.
    monitors_ = std::make_unique<MonitorPrograms>();
    std::string error;
    // A runner that fails to start does not stop the schedd; submitJob then refuses just the
    // submissions that name a monitor program.
    if (!monitors_->start(error)) dprintfx(D_ALWAYS, "Corv_schedd: monitor programs cannot run: %s\n", error.c_str());
    endJobsLeftEnded();
    endSessionsOfLastRun();
    sendReportsLeft();
    askSuspensionsLeft();
    reporter_ = std::thread([this] { reportLoop(); });
    // Started last, because once both listeners report their open, handleOpenReturn gives up root,
    // which the monitor runner's start above still needs.
    if (startUnixConnectionThread() < 0) dprintfx(D_ALWAYS, "Corv_schedd: cannot start the Unix listener.\n");
    if (startStreamConnectionThread() < 0) dprintfx(D_ALWAYS, "Corv_schedd: cannot start the stream listener.\n");
}

// Started as root with a daemon user configured, the schedd keeps root only
// to bind its listeners; the queue's files become the daemon user's first.
bool Schedd::daemonUser(uid_t& uid, gid_t& gid) {
    // False means "stay as you are": not root, no user configured, an unknown user, or a user
    // whose uid is 0. uid and gid are written only when the answer is true, so callers must not
    // read them otherwise.
    if (geteuid() != 0) return false;
    const string& name = cluster()->get_daemon_user();
    if (name.length() == 0) return false;
    passwd* pw = getpwnam(name.data());
    if (!pw || pw->pw_uid == 0) {
        if (!pw) dprintfx(D_ALWAYS, "Corv_schedd: the daemon user %s does not exist; the schedd stays root.\n", name.data());
        return false;
    }
    // Copied out at once, since getpwnam returns storage that a later lookup may overwrite.
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

void Schedd::handQueueToDaemonUser() {
    uid_t uid;
    gid_t gid;
    if (!daemonUser(uid, gid)) return;
    const std::string base = std::string(cluster()->get_spool_directory().data()) + "/" + kQueueFileName;
    // The empty suffix stands for the queue file itself, giving "job_queue.db", "job_queue.db-wal"
    // and "job_queue.db-shm". The side files need not exist, so ENOENT is passed over; other
    // failures are logged and the loop goes on.
    for (const char* suffix : {"", "-wal", "-shm"})
        if (chown((base + suffix).c_str(), uid, gid) != 0 && errno != ENOENT)
            dprintfx(D_ALWAYS, "Corv_schedd: cannot give %s%s to the daemon user: %s\n", base.c_str(), suffix,
                     strerror(errno));
}

void Schedd::dropToDaemonUser() {
    uid_t uid;
    gid_t gid;
    if (!daemonUser(uid, gid)) return;
    const string& name = cluster()->get_daemon_user();
    // setuid has to be last: the supplementary groups and the gid can be set only while the
    // process is still root. The first call that fails skips the rest, so errno belongs to it.
    if (initgroups(name.data(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        dprintfx(D_ALWAYS, "Corv_schedd: cannot become the daemon user %s: %s\n", name.data(), strerror(errno));
        failStart("Start-up failed.");
        return;
    }
    // Changed ids make the process undumpable; the core directory is there
    // for its cores.
    prctl(PR_SET_DUMPABLE, 1);
    dprintfx(D_ALWAYS, "Corv_schedd: running as the daemon user %s (uid %d).\n", name.data(), static_cast<int>(uid));
}

// Each of the two listeners reports its open once; once both are bound the
// schedd needs root no more.
void Schedd::handleOpenReturn(int result) {
    // Counted before opens_returned_ goes up, so whoever sees the second return also sees the
    // final number of successful opens.
    if (result == 0) ++opens_ok_;
    else dprintfx(D_ALWAYS, "Corv_schedd: a listener could not open: %s\n", strerror(result));
    // Failed opens count too. With one listener bound and one failed, the second report still
    // reaches 2, root is dropped and the log says 1 listener is open. The atomic increment lets
    // exactly one caller see the 2.
    if (++opens_returned_ != 2) return;
    dropToDaemonUser();
    dprintfx(D_ALWAYS, "Corv_schedd: started, %d listeners open.\n", opens_ok_.load());
}

void Schedd::submit(const JobSubmission& request, const PeerIdentity& owner, SubmissionReply& reply) {
    submitJob(request, owner, reply, 0, nullptr);
}

void Schedd::submitInteractive(const InteractiveRequest& request, const PeerIdentity& owner, SubmissionReply& reply,
                               std::shared_ptr<SessionChannel> channel) {
    // INTERACTIVE_JOB is set for each session's job, which is how endSessionsOfLastRun recognises
    // it after a restart; the immediate flag is added only on request.
    const int bits = INTERACTIVE_JOB | (request.immediate ? INTERACTIVE_IMMEDIATE : 0);
    submitJob(request.submission, owner, reply, bits, std::move(channel));
}

// Closes the session even when the job is no longer in the queue; in that case there is nothing
// left to terminate.
void Schedd::endSession(long job) {
    sessions_.close(job);
    QueuedJob queued;
    Job* record = queue_.find(job, queued) ? job_for_central_manager(queued) : nullptr;
    if (!record) return;
    // The ids are copied because the steps are reached through the record, which is released
    // before the terminate orders go out.
    std::vector<std::string> steps;
    UiLink<JobStep>* link = nullptr;
    for (JobStep* step = record->getFirstJobStep(link); step; step = record->getNextJobStep(link))
        steps.push_back(step->id().data());
    record->rel_ref(__PRETTY_FUNCTION__);
    for (const std::string& id : steps) terminateStep(id, 0, queued.owner);
}

// A session never outlives the schedd: the interactive jobs of its last
// run have nobody waiting for them.
void Schedd::endSessionsOfLastRun() {
    for (const QueuedJob& job : queue_.pending())
        if (job.interactive & INTERACTIVE_JOB) {
            dprintfx(D_ALWAYS, "Corv_schedd: interactive job %ld lost its session with the last run; it ends.\n",
                     job.number);
            endSession(job.number);
        }
}

void Schedd::submitJob(const JobSubmission& request, const PeerIdentity& owner, SubmissionReply& reply,
                       int interactive, std::shared_ptr<SessionChannel> channel) {
    // Refusal is the default, so an early return needs to add only its message; a parse failure
    // and the final acceptance replace the code.
    reply.rc = SubmissionReply::REFUSED;
    if (!owner.established() || owner.user.length() == 0) {
        reply.messages.push_back("the submitting user is not known to this machine");
        return;
    }
    if (drained_) {
        reply.messages.push_back("the schedd is drained and accepts no new jobs");
        dprintfx(D_ALWAYS, "Corv_schedd: a job from %s is refused: the schedd is drained.\n", owner.user.data());
        return;
    }
    Vector<string> errors;
    // Parsed here to reject bad files and to count the steps. The record is then released, and the
    // queue keeps the command file's text, from which a record can be built again.
    Job* job = cv_parse_string(request.command_file.data(), errors);
    if (!job) {
        reply.rc = SubmissionReply::PARSE_ERRORS;
        for (int i = 0; i < errors.size(); ++i) reply.messages.push_back(errors[i]);
        dprintfx(D_ALWAYS, "Corv_schedd: a job from %s has %d errors.\n", owner.user.data(), errors.size());
        return;
    }
    const int steps = job->stepCount();
    job->rel_ref(__PRETTY_FUNCTION__);
    const std::string monitor = request.monitor_program.data();
    const bool runner = monitors_ && monitors_->available();
    // An empty program name skips all three tests, which also keeps monitor[0] meaningful. The
    // message is picked in the same order as the tests: "notify.sh" from root is refused for its
    // path, "/bin/notify" from root for its owner.
    if (!monitor.empty() && (monitor[0] != '/' || owner.uid == 0 || !runner)) {
        // Refused now rather than never run: a submitter waiting for its
        // notices would wait for ever.
        reply.messages.push_back(monitor[0] != '/' ? "the monitor program is not an absolute path"
                                 : owner.uid == 0  ? "monitor programs never run as root"
                                                   : "the schedd cannot run monitor programs");
        dprintfx(D_ALWAYS, "Corv_schedd: a job from %s is refused: %s\n", owner.user.data(), reply.messages.back().data());
        return;
    }
    QueuedJob queued;
    queued.owner_uid = owner.uid;
    queued.owner = owner.user.data();
    queued.command_file = request.command_file.data();
    queued.initial_dir = request.initial_dir.data();
    for (const string& e : request.environment) queued.environment.push_back(e.data());
    queued.steps = steps;
    queued.umask = request.umask;
    queued.interactive = interactive;
    std::string error;
    // The submitter learns the number only once the job is committed, with
    // its monitor program: a job kept without it would never tell a
    // waiting submitter its steps' ends.
    if (queue_.add(queued, monitor, request.monitor_arg.data(), error) == 0) {
        // The reason goes to the log only; the submitter gets a general message.
        dprintfx(D_ALWAYS, "Corv_schedd: cannot store a job from %s: %s\n", owner.user.data(), error.c_str());
        reply.messages.push_back("the schedd cannot store the job");
        return;
    }
    // From here the job is committed and queued.number holds the number that add gave it; a stop
    // after this point loses nothing, as startThreads hands over jobs not yet marked.
    dprintfx(D_ALWAYS, "Corv_schedd: job %ld of %s (uid %d) queued with %d steps.\n", queued.number,
             owner.user.data(), static_cast<int>(owner.uid), steps);
    reply.rc = SubmissionReply::ACCEPTED;
    reply.schedd_host = official_hostname();
    reply.job_number = static_cast<int>(queued.number);
    reply.step_count = steps;
    // Opened before the hand-over, since the central manager could otherwise order the first
    // step's start before there is a channel to tell.
    if (channel) sessions_.open(queued.number, std::move(channel));
    handOver(queued);
}
