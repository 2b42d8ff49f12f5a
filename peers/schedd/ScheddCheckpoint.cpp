// Checkpoints of running steps: cvckpt asks this schedd, which checks who
// asks and hands the order to the startd of the step's first machine; that
// startd passes it to its master, which runs the checkpoint product's tool.
// The tool's start comes back through the startd, its end from the master;
// both go on to the central manager, which keeps the checkpoint's time off
// the step's wall-clock limits. A step to end or hold after a good
// checkpoint is then ended here, or held at the central manager and
// vacated.
#include "ScheddCheckpoint.h"

#include <algorithm>
#include <string>
#include <vector>

#include "JobNewTransaction.h"
#include "Schedd.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "config/MachineQueue.h"
#include "fwork/Acknowledgement.h"
#include "fwork/RouteWords.h"
#include "job/CkptParms.h"
#include "job/CkptUpdateData.h"
#include "job/CkptUpdateOut.h"
#include "job/CvHoldParms.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "util/Catalog.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// Each checkpoint is a CheckpointRun shared by the request's thread, which may wait on it, and the
// ckpt_runs_ table, where notices and refusals look it up. checkpointStep enters the run and
// queues the order; a final notice, a refused order or the schedd's stop takes it out and finishes
// it. Work on one step holds its job's lock first, then tables_mtx_ for the single table access,
// and touches the run's own mutex only once the table's is released. Outbound transactions report
// back through Schedd::theSchedd, which looks the step up again instead of relying on what it was
// when they were queued.
constexpr int kStartdAttempts = 6;
constexpr int kHoldAttempts = 6;

// Compares whole names exactly. Without a cluster configuration, or with an empty name, nobody
// counts as administrator, so only the step's owner passes the caller's check.
bool is_administrator(const string& user) {
    const CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || user.length() == 0) return false;
    const Vector<string>& admins = cluster->get_administrator_list();
    for (int i = 0; i < admins.size(); ++i)
        if (admins[i] == user) return true;
    return false;
}

// What the checkpoint needs of the step's job command file: its checkpoint
// directory (absolute: a relative one is under the step's initial
// directory, none is the initial directory itself), the step's job id in
// the checkpoint product (the step id when the step has none) and its
// checkpoint time limit.
struct StepCheckpointSettings {
    std::string dir;
    std::string tool_job_id;
    // Both limits stay -1 when the job command file gives no job or the step is not found in it.
    long soft_limit = -1;
    long hard_limit = -1;
};

// Starts from what the queue knows (the step id and the job's initial directory) and lets the
// parsed job command file override it, so a file that cannot be read still gives usable settings.
StepCheckpointSettings settings_of(const QueuedJob& queued, const std::string& step_id) {
    StepCheckpointSettings s;
    s.tool_job_id = step_id;
    std::string dir, initial_dir = queued.initial_dir;
    if (Job* job = job_for_central_manager(queued)) {
        UiLink<JobStep>* link = nullptr;
        for (JobStep* step = job->getFirstJobStep(link); step; step = job->getNextJobStep(link)) {
            if (step_id != step->id().data()) continue;
            dir = step->stepVars().ckptDir().data();
            // A step's own initial directory replaces the job's. It is settled before a relative
            // checkpoint directory is joined to it, after the loop.
            if (step->stepVars().initialDir.length() > 0) initial_dir = step->stepVars().initialDir.data();
            if (step->yarroJobID().length() > 0) s.tool_job_id = step->yarroJobID().data();
            s.soft_limit = step->stepVars().ckptTimeLimit().soft();
            s.hard_limit = step->stepVars().ckptTimeLimit().hard();
        }
        // The parsed job is given back here; the settings are held in strings and numbers of their
        // own, not in pointers into it.
        job->rel_ref(__PRETTY_FUNCTION__);
    }
    // With the initial directory /home/u, "ck/" becomes /home/u/ck, "/scratch/ck" stays as it is
    // and an empty one gives /home/u. Trailing slashes are cut, but the size check leaves a lone
    // "/" whole.
    if (dir.empty()) dir = initial_dir;
    else if (dir[0] != '/') dir = initial_dir + "/" + dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    s.dir = dir;
    return s;
}

// The format's arguments are positional: 1 the command name, 2 the step, 3 the state. The state is
// passed only when given, so a format that uses the third argument needs a non-null state.
std::string catalog_text(int set, int number, const char* format, const char* step, const char* state = nullptr) {
    string text;
    if (state)
        cv_catmsg(text, set, number, format, dprintf_command(), step, state);
    else
        cv_catmsg(text, set, number, format, dprintf_command(), step);
    return text.data();
}

}  // namespace

// The first call decides. After finish(true, 0, ""), a later finish(false, 0, "") changes nothing,
// so the schedd's stop cannot take back an outcome already known.
void CheckpointRun::finish(bool with_outcome, int code, const std::string& message) {
    std::lock_guard<std::mutex> hold(mtx);
    if (done) return;
    done = true;
    has_outcome = with_outcome;
    rc = code;
    text = message;
    known.notify_all();
}

// Waits without a time limit, so each run taken out of the table must be finished or its caller
// hangs. The predicate also covers an outcome that came before the wait began. Code and message
// are filled either way, but mean something only when the result is true.
bool CheckpointRun::waitForOutcome(int& code, std::string& message) {
    std::unique_lock<std::mutex> hold(mtx);
    known.wait(hold, [this] { return done; });
    code = rc;
    message = text;
    return has_outcome;
}

// Returns an empty text when the order is queued, else the refusal for the caller to send. The run
// is set only after the last refusal check, so a caller that passes a null one can tell by it
// whether there is anything to wait for.
std::string Schedd::checkpointStep(const std::string& id, int type, const PeerIdentity& who,
                                   std::shared_ptr<CheckpointRun>& run) {
    if (type != CKPT_AND_CONTINUE && type != CKPT_AND_TERMINATE && type != CKPT_AND_HOLD)
        return "The checkpoint request names no kind of checkpoint this schedd serves.";
    if (!who.established() || who.user.length() == 0)
        return "The checkpoint request carries no identity of a user of this machine.";
    // Held to the end of the method: the step's state, the check for a checkpoint under way and
    // the new table entry must belong together, or two requests for one step could both pass.
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    QueuedJob job;
    QueuedStep step;
    if (!queue_.find(jobOfStep(id), job))
        return catalog_text(6, 11,
                            "%1$s: 2512-836 Request to checkpoint or migrate job step %2$s is ignored, job step not "
                            "found.\n",
                            peer_text(id.c_str()).data());
    // Only the step's owner or an administrator, by the identity the
    // connection proved, may checkpoint it.
    if (who.uid != job.owner_uid && !is_administrator(who.user)) {
        dprintfx(D_ALWAYS, "Corv_schedd: the checkpoint of step %s by %s is refused: it is %s's step.\n",
                 peer_text(id.c_str()).data(), peer_text(who.user.data()).data(), job.owner.c_str());
        return "The user " + std::string(who.user.data()) + " may not checkpoint job step " + id +
               ": only its owner or an administrator may.";
    }
    // A step the queue has no entry for, though its job exists, is reported as idle; one with an
    // entry is reported in its own state.
    const bool found = queue_.findStep(id, step);
    if (!found || step.state != "running")
        return catalog_text(6, 13,
                            "%1$s: 2512-838 Request to checkpoint or migrate job step %2$s is ignored because the job "
                            "step is not running, current state = %3$s.\n",
                            id.c_str(), found ? step.state.c_str() : "idle");
    if (checkpointUnderWay(id)) return "A checkpoint of job step " + id + " is under way already.";
    const StepCheckpointSettings s = settings_of(job, id);
    run = std::make_shared<CheckpointRun>();
    run->step_id = id;
    run->type = type;
    run->user = who.user.data();
    run->machine = step.machines.front();
    {
        std::lock_guard<std::mutex> tables(tables_mtx_);
        // Entered before the order is queued, so that a refusal or an early notice finds the run.
        // The braces drop tables_mtx_ before the queue is used.
        ckpt_runs_[id] = run;
    }
    dprintfx(D_ALWAYS, "Corv_schedd: checkpoint (kind %d) of step %s for %s, on %s, into %s.\n", type, id.c_str(),
             peer_text(who.user.data()).data(), run->machine.c_str(), peer_text(s.dir.c_str()).data());
    startdQueue(run->machine)
        .enQueue(new StartdCheckpointOrder(id, type, s.dir, s.tool_job_id, s.soft_limit, s.hard_limit, run->machine));
    return "";
}

bool Schedd::checkpointUnderWay(const std::string& id) {
    std::lock_guard<std::mutex> tables(tables_mtx_);
    return ckpt_runs_.count(id) != 0;
}

// The shared pointer keeps the run usable after another thread takes it out of the table; null
// means no checkpoint is under way.
std::shared_ptr<CheckpointRun> Schedd::checkpointRunOf(const std::string& id) {
    std::lock_guard<std::mutex> tables(tables_mtx_);
    auto it = ckpt_runs_.find(id);
    return it == ckpt_runs_.end() ? nullptr : it->second;
}

// Taking the run out of the table and finishing it go together: the step can be checkpointed again
// and the waiting caller wakes. A second end for the same step finds no entry and does nothing.
void Schedd::endCheckpoint(const std::string& id, bool with_outcome, int rc, const std::string& text) {
    std::shared_ptr<CheckpointRun> run;
    {
        std::lock_guard<std::mutex> tables(tables_mtx_);
        auto it = ckpt_runs_.find(id);
        if (it == ckpt_runs_.end()) return;
        run = it->second;
        ckpt_runs_.erase(it);
    }
    run->finish(with_outcome, rc, text);
}

void Schedd::checkpointOrderRefused(const std::string& id, const std::string& machine, const std::string& reason) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    const std::shared_ptr<CheckpointRun> run = checkpointRunOf(id);
    // A refusal counts only for the run on that machine whose tool has not started. When an order
    // got through but its answer was lost, a later attempt may be refused; the started flag keeps
    // that from ending a checkpoint that is running.
    if (!run || run->machine != machine || run->started) return;
    dprintfx(D_ALWAYS, "Corv_schedd: the startd on %s did not take the checkpoint of step %s: %s\n",
             peer_text(machine.c_str()).data(), id.c_str(), peer_text(reason.c_str()).data());
    // A refusal is an outcome too: a waiting caller gets -1 and the reason.
    endCheckpoint(id, true, -1, reason);
}

void Schedd::checkpointNotice(CkptUpdateData& notice, const std::string& machine) {
    const std::string id = notice.stepId.data();
    // A failed start is left out: without a run here it is not passed on to the central manager.
    const bool progress = notice.event == CkptUpdateData::CKPT_START || notice.event == CkptUpdateData::CKPT_END ||
                          notice.event == CkptUpdateData::CKPT_STATUS;
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    const std::shared_ptr<CheckpointRun> run = checkpointRunOf(id);
    QueuedStep step;
    const bool known = queue_.findStep(id, step);
    // Only the machine the order went to reports on its checkpoint.
    if (!run || !same_host_name(run->machine.c_str(), machine.c_str()) || !known) {
        // Without a matching run, the sender must be one of the machines of a step that still
        // runs. A CKPT_END from such a machine is forwarded, while the same notice from another
        // host, or a CKPT_START_FAIL, is dropped.
        const bool on_step = known && step_runs(step.state) && progress &&
                             std::any_of(step.machines.begin(), step.machines.end(),
                                         [&](const std::string& m) { return same_host_name(m.c_str(), machine.c_str()); });
        dprintfx(D_ALWAYS, "Corv_schedd: a checkpoint notice (%s) from %s for step %s, which has no checkpoint "
                           "under way there; %s.\n",
                 notice.eventName(), peer_text(machine.c_str()).data(), peer_text(id.c_str()).data(),
                 on_step ? "it goes on to the central manager only" : "it is dropped");
        // A checkpoint this run did not order (it began before a restart):
        // the central manager still needs its end to run the step's limits.
        if (on_step) reports_->enQueue(new CkptUpdateOut(&notice, CV_XactSchedd));
        return;
    }
    dprintfx(D_ALWAYS, "Corv_schedd: checkpoint of step %s: %s from %s (rc %d).\n", id.c_str(), notice.eventName(),
             peer_text(machine.c_str()).data(), notice.ckptReturnCode);
    switch (notice.event) {
        case CkptUpdateData::CKPT_START:
            // Set under the job's lock, which checkpointOrderRefused also holds when it reads the
            // flag.
            run->started = true;
            reports_->enQueue(new CkptUpdateOut(&notice, CV_XactSchedd));
            return;
        // The step stays as it was: this returns before the kind of checkpoint is looked at, so a
        // failed start neither ends nor holds it.
        case CkptUpdateData::CKPT_START_FAIL:
            endCheckpoint(id, true, -1, notice.ckptErrmsg.data());
            return;
        case CkptUpdateData::CKPT_END:
        case CkptUpdateData::CKPT_STATUS: break;
        default: return;
    }
    // The central manager moves the step's limits by the checkpoint's time.
    reports_->enQueue(new CkptUpdateOut(&notice, CV_XactSchedd));
    const int rc = notice.ckptReturnCode;
    // Wakes the caller and removes the table entry; the local shared pointer keeps the run's type
    // and user readable below.
    endCheckpoint(id, true, rc, notice.ckptErrmsg.data());
    // The step is ended or held only after a good checkpoint. With a return code of 3, say, it
    // runs on even if the request was to terminate.
    if (rc != 0 || !step_runs(step.state)) return;
    if (run->type == CKPT_AND_TERMINATE) {
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is checkpointed; it ends as asked.\n", id.c_str());
        step.terminate = 0;
        std::string error;
        queue_.putStep(step, error);
        killOn(step);
    } else if (run->type == CKPT_AND_HOLD) {
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is checkpointed; it is held as asked.\n", id.c_str());
        // Nothing is vacated yet: that waits for the central manager's answer, which
        // CheckpointHoldRequest handles.
        cm_queue_->enQueue(new CheckpointHoldRequest(id, run->user));
    }
}

// The central manager holds the step while it runs: vacated now, it comes
// back to the queue held.
void Schedd::vacateHeldStep(const std::string& id) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    QueuedStep step;
    // The step may have ended while the hold was on its way, so it is read anew under the job's
    // lock.
    if (!queue_.findStep(id, step) || !step_runs(step.state)) return;
    // Only a negative value is replaced: -1 becomes 1, while 0, set when a step is to end after
    // its checkpoint, stays.
    if (step.terminate < 0) step.terminate = 1;
    std::string error;
    queue_.putStep(step, error);
    killOn(step);
}

// The table is emptied in one swap, and the runs are finished without tables_mtx_. Each waiting
// request then returns without a second record.
void Schedd::stopCheckpointWaits() {
    std::map<std::string, std::shared_ptr<CheckpointRun>> runs;
    {
        std::lock_guard<std::mutex> tables(tables_mtx_);
        runs.swap(ckpt_runs_);
    }
    for (auto& [id, run] : runs) run->finish(false, 0, "");
}

void CheckpointRequestTransaction::do_command() {
    string id;
    int type = 0, wait = 0;
    const ConnectionPeer* peer = cv_connection_peer();
    if (!stream->route(id) || !stream->route(type) || !stream->route(wait) || !peer) {
        dprintfx(D_ALWAYS, "Corv_schedd: malformed checkpoint request, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    if (!noteResult(finish_request())) return;
    std::shared_ptr<CheckpointRun> run;
    const std::string refusal = Schedd::theSchedd->checkpointStep(id.data(), type, peer->origin.identity, run);
    stream->encode();
    int answer = refusal.empty() ? 0 : 1;
    string text(refusal.c_str());
    if (!noteResult(stream->route(answer) && stream->route(text) && stream->endofrecord(TRUE))) return;
    setStatus(0);
    // The first record has answered the request; only an accepted one that asked to wait goes on.
    if (!run || !wait) return;
    int rc = 0;
    std::string message;
    // The job's lock was released when checkpointStep returned. It must not be held during this
    // wait, since the notice that ends the run needs it.
    if (!run->waitForOutcome(rc, message)) return;
    string said(message.c_str());
    stream->set_timeout(60000);
    noteResult(stream->route(rc) && stream->route(said) && stream->endofrecord(TRUE));
    setStatus(0);
}

void CheckpointNoticeTransaction::do_command() {
    // Counted by reference: the get_ref here is matched by the rel_ref at the end, which the
    // dropped notices reach as well.
    auto* notice = new CkptUpdateData;
    notice->get_ref(__PRETTY_FUNCTION__);
    stream->decode();
    Element* into = notice;
    const bool received = Element::route_decode(*stream, into) != 0;
    finish_request();
    Machine* from = machine();
    if (!received || !from || !cv_connection_is_daemon())
        dprintfx(D_ALWAYS, "Corv_schedd: a checkpoint notice that cannot be read, or not from a daemon of the "
                           "cluster, is dropped.\n");
    else
        Schedd::theSchedd->checkpointNotice(*notice, from->name.data());
    notice->rel_ref(__PRETTY_FUNCTION__);
}

StartdCheckpointOrder::StartdCheckpointOrder(std::string step_id, int type, std::string ckpt_dir,
                                             std::string tool_job_id, long soft_limit, long hard_limit,
                                             std::string machine)
    : OutboundTransAction(JobCkptCmd, CvStreamSocket),
      step_id_(std::move(step_id)),
      type_(type),
      ckpt_dir_(std::move(ckpt_dir)),
      tool_job_id_(std::move(tool_job_id)),
      soft_limit_(soft_limit),
      hard_limit_(hard_limit),
      machine_(std::move(machine)) {
    setDaemonKind(CV_XactSchedd);
}

void StartdCheckpointOrder::do_command() {
    string id(step_id_.c_str()), dir(ckpt_dir_.c_str()), tool_id(tool_job_id_.c_str());
    if (!noteResult(stream->route(id) && stream->route(type_) && stream->route(dir) && stream->route(tool_id) &&
                    stream->route(soft_limit_) && stream->route(hard_limit_) && stream->endofrecord(TRUE)))
        return;
    stream->decode();
    // Starts at -1, so only an explicit 1 from the startd counts as accepted; any other answer
    // ends the run as refused.
    int accepted = -1;
    string reason;
    if (!noteResult(stream->route(accepted) && stream->route(reason) && stream->skiprecord())) return;
    if (accepted == 1) {
        dprintfx(D_ALWAYS, "Corv_schedd: the checkpoint of step %s went to the startd on %s.\n", step_id_.c_str(),
                 machine_.c_str());
        return;
    }
    Schedd::theSchedd->checkpointOrderRefused(step_id_, machine_, reason.data());
}

// Retries while the count is below six. At six the run is ended with a reason, since otherwise the
// step would count as being checkpointed and its caller would wait on.
int StartdCheckpointOrder::reInit(int attempts) {
    if (attempts < kStartdAttempts) return RETRY;
    Schedd::theSchedd->checkpointOrderRefused(step_id_, machine_, "the startd on " + machine_ + " cannot be reached");
    return DEQUEUE;
}

CheckpointHoldRequest::CheckpointHoldRequest(std::string step_id, std::string user)
    : OutboundTransAction(HoldCmd, CvStreamSocket), step_id_(std::move(step_id)), user_(std::move(user)) {
    setDaemonKind(CV_XactSchedd);
}

void CheckpointHoldRequest::do_command() {
    CvHoldParms parms(CMD_FROM_SCHEDD);
    parms.setName(string(user_.c_str()));
    parms.type = CV_HOLD_USER;
    parms.step_list.insert(string(step_id_.c_str()));
    parms.messages = "The step was checkpointed and held at its user's request.";
    int ack = -1;
    if (!noteResult(stream->route(parms) && stream->endofrecord(TRUE) && cv_read_ack(*stream, ack))) return;
    // Without the hold the step must not be vacated: it would go back to the queue free to be
    // dispatched again.
    if (ack != 0) {
        dprintfx(D_ALWAYS, "Corv_schedd: the central manager answered %d to the hold of step %s; it goes on "
                           "running.\n",
                 ack, step_id_.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "Corv_schedd: step %s is on user hold; it is vacated.\n", step_id_.c_str());
    Schedd::theSchedd->vacateHeldStep(step_id_);
}

// Giving up leaves the step running. Its run ended with the checkpoint's notice, so there is no
// caller left to tell.
int CheckpointHoldRequest::reInit(int attempts) {
    if (attempts < kHoldAttempts) return RETRY;
    dprintfx(D_ALWAYS, "Corv_schedd: the hold of step %s did not reach the central manager; it goes on running.\n",
             step_id_.c_str());
    return DEQUEUE;
}

void enterCheckpointCommands(CommandTable& table) {
    table.enter(CheckpointJobCmd, transaction_name(CheckpointJobCmd),
                CommandDriver<CheckpointRequestTransaction>::run);
    table.enter(CkptUpdateCmd, transaction_name(CkptUpdateCmd), CommandDriver<CheckpointNoticeTransaction>::run);
}
