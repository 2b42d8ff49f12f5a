// The job query: decode the request, refresh the queue positions when the
// answer shows them, select the steps (all, top dogs, named lists or
// filters) and route their jobs back with the ending integer. Steps are held
// by references, never by the step path's lock, while jobs are encoded, so
// a slow reader holds nothing the negotiator needs.
#include "QueryJobs.h"

#include <algorithm>
#include <vector>

#include "base/SchedulerNotices.h"
#include "records/ClassRec.h"
#include "scheduling/SchedulerRequests.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// Turns one request into a list of referenced steps and sends what belongs to them. do_command()
// copies the request's lists and flags into the transaction, then picks one of four answers.
// answer_all() routes whole jobs itself, with the transaction as the stream's route filter, while
// the other three hand their steps to send_answer(). check_step() lets each step through and is
// called for its side effects: it brings the wait list and the class limit flag up to date, in the
// step and in the query copy if the cluster keeps one.
constexpr const char* kLabel = "void QueryJobs::do_command()";

// An empty list matches nothing, so a filter flag that comes without names rejects each step.
bool in_list(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

bool keeps_query_copies() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

// The step-path scan callback: every step the user may see, with a reference.
struct VisibleSteps {
    Vector<cmStep*>* list;
    Vector<string>* qz_steps;
    string user;
};

void collect_visible(cmStep* step, void* a, void*) {
    auto* v = static_cast<VisibleSteps*>(a);
    if (!continue_process_query_jobs(step, *v->qz_steps, v->user)) return;
    // Taken during the scan, this reference keeps the step alive once the scan is over.
    step->get_ref(kLabel);
    v->list->insert(step);
}

// Each step added to the list carries one reference, which the caller must give back, either
// through release_all() or one at a time as answer_filters() does.
void walk_step_path(Vector<cmStep*>& list, Vector<string>& qz_steps, const string& user) {
    VisibleSteps v{&list, &qz_steps, user};
    BTreeManager<cmStep, string>::Cursor_t cursor(0, 5);
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", __func__);
    steps::state()->global_steppath.scan(cursor, collect_visible, &v, nullptr);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", __func__);
}

void release_all(Vector<cmStep*>& list) {
    for (int i = 0; i < list.size(); ++i) list[i]->rel_ref(kLabel);
    // Emptying the list keeps a second call from releasing the same references again.
    list.clear();
}

}  // namespace

QueryJobs::~QueryJobs() { delete QObjPtr; }

void QueryJobs::set_thread_control() { Thread::loseControl(); }

Vector<int>* QueryJobs::specificationVector() { return &fields; }

const char* QueryJobs::peer_name() const { return machine() ? machine()->name.data() : ""; }

int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    stream->encode();
    send_ending_integer();
    return getStatus();
}

// Called through the stream's route filter. Without QUERY_ALL it returns 0 for a step whose id is
// not in step_ids_list; elements that are no steps pass, so the job around the steps is not held
// back.
int QueryJobs::enableRoute(Element* e) {
    if (CmdT & QUERY_ALL) return 1;
    if (!e || e->sub_type() != CV_StepType) return 1;
    auto* step = dynamic_cast<Step*>(e);
    return step && in_list(step_ids_list, step->id()) ? 1 : 0;
}

void QueryJobs::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ QueryJobs\n");
    // The low 24 bits hold the command and the top byte is masked off: 0x31000012 gives 0x12. The
    // flag is read here because the answer later sets its own.
    const bool schedd_form = (stream->route_flag() & 0xffffff) == QueryJobScheddCmd;
    dprintfx(D_CM, schedd_form ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    QObjPtr = new QueryParms(CMD_FROM_USER);
    stream->decode();
    Element* into = QObjPtr;
    if (!Element::route_decode(*stream, into)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        send_ending_integer();
        delete QObjPtr;
        QObjPtr = nullptr;
        return;
    }
    finish_request();
    // The requester is the user the connection proved; a name the request
    // carries counts only when the peer may act for it.
    if (QObjPtr->getName().length() > 0 && !set_requesting_user(QObjPtr->getName())) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        send_ending_integer();
        delete QObjPtr;
        QObjPtr = nullptr;
        return;
    }
    CmdUserList = QObjPtr->user_list;
    CmdHostList = QObjPtr->host_list;
    CmdStepList = QObjPtr->step_list;
    CmdJobList = QObjPtr->job_list;
    CmdClassList = QObjPtr->class_list;
    CmdGroupList = QObjPtr->group_list;
    CmdReservationList = QObjPtr->reservation_list;
    CmdT = QObjPtr->getFlag();
    check_host = 0;
    for (int i = 0; i < QObjPtr->field_list.size(); ++i) fields.insert(QObjPtr->field_list[i]);
    dprintfx(D_ALWAYS, "cvq: by %s from %s: start\n", CmdUser.data(), peer_text(peer_name()).data());

    // A request that names no fields gets them all, the positions included. Otherwise the queue
    // numbers matter only if one of the two position fields is listed.
    bool positions_shown = fields.size() == 0;
    for (int i = 0; i < fields.size() && !positions_shown; ++i)
        positions_shown = fields[i] == CV_VarStepQueueId || fields[i] == CV_VarStepQueueIndex;
    // The numbering must come before the steps are selected and sent, or the answer would show old
    // positions. The schedd form does without it.
    if (!schedd_form && positions_shown) JobControlServices::current()->numberQueues();

    Vector<string> qz_steps(0, 5);
    load_all_qz_steps(qz_steps, CmdUser);
    // The first match wins: QUERY_ALL overrides the top dogs, and a named job or step overrides
    // the filter flags.
    if (CmdT & QUERY_ALL) answer_all(qz_steps, schedd_form);
    else if (CmdT & QUERY_TOP_DOG) answer_top_dogs();
    else if (CmdStepList.size() > 0 || CmdJobList.size() > 0) answer_lists(qz_steps);
    else answer_filters(qz_steps);
    dprintfx(D_ALWAYS, "cvq: by %s from %s: end\n", CmdUser.data(), peer_text(peer_name()).data());
    delete QObjPtr;
    QObjPtr = nullptr;
}

void QueryJobs::answer_all(Vector<string>& qz_steps, bool schedd_form) {
    Vector<cmStep*> list(0, 5);
    walk_step_path(list, qz_steps, CmdUser);
    stream->encode();
    const RouteFlag_t route = 0x31000000u | (schedd_form ? QueryJobScheddCmd : QueryJobsCmd);
    Job* previous = nullptr;
    for (int i = 0; i < list.size(); ++i) {
        cmStep* step = list[i];
        Job* job = step->job();
        // Only neighbours are compared, so this relies on the steps of one job being next to each
        // other in the list. Steps of jobs A, A, B send A once and then B.
        if (!job || job == previous) continue;
        previous = job;
        if (!check_job(job)) continue;
        // The copies are made after check_job() has refreshed the steps, so they start from the
        // refreshed values.
        if (keeps_query_copies())
            if (auto* cm_job = dynamic_cast<cmJob*>(job)) cm_job->copyStepsForQuery();
        dprintfx(D_CM, "cvq: send job %s\n", job->id().data());
        stream->set_route_flag(route);
        // The filter is set just for this one job and taken off again, so nothing routed later
        // passes through enableRoute().
        stream->route_filter = this;
        // The read lock keeps the job's step list from changing while it is being encoded.
        job->stepListLockRead();
        const int sent = stream->route(*job);
        job->stepListUnlock();
        stream->route_filter = nullptr;
        setStatus(sent);
        // A failed send ends the loop, as later jobs would go to the same broken stream. The
        // references of the steps not yet reached are still released below.
        if (!sent) {
            dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().data());
            stream->set_route_flag(0);
            break;
        }
    }
    dprintfx(D_ALWAYS, "cvq: All steps sent\n");
    send_ending_integer();
    release_all(list);
    stream->set_route_flag(0);
}

void QueryJobs::answer_top_dogs() {
    // The top-dog list of the last dispatching cycle is filled only by the
    // backfill scheduler; under hold-and-defer it is empty.
    Vector<cmStep*> list(0, 5);
    int found = 0;
    // The empty list takes the usual path so that the peer still gets its ending integer.
    send_answer(list);
    dprintfx(D_CM, "TD: QUERY_TOP_DOG: %d top dogs were found.\n", found);
}

void QueryJobs::answer_lists(Vector<string>& qz_steps) {
    Vector<cmStep*> scanned(0, 5);
    if (CmdJobList.size() > 0) scan_cmdjoblist(&scanned);
    if (CmdStepList.size() > 0) scan_cmdsteplist(&scanned);
    Vector<cmStep*> answer(0, 5);
    for (int i = 0; i < scanned.size(); ++i) {
        cmStep* step = scanned[i];
        if (!continue_process_query_jobs(step, qz_steps, CmdUser)) continue;
        // The answer takes its own reference before release_refs() drops those of the scanned
        // list.
        step->get_ref(kLabel);
        answer.insert(step);
    }
    release_refs(&scanned);
    send_answer(answer);
    release_all(answer);
}

// The flags combine as "and", the names within one list as "or": with QUERY_USER for u1 and u2 and
// QUERY_CLASS for c1, a step of u2 in class c1 passes and one of u2 in c2 does not. A list whose
// flag is not set is ignored, and without any flag each step that has a job passes.
bool QueryJobs::passes_filters(cmStep* step) const {
    Job* job = step->job();
    if (!job) return false;
    if ((CmdT & QUERY_HOST) && !in_list(CmdHostList, job->scheddHost())) return false;
    if ((CmdT & QUERY_USER) && !in_list(CmdUserList, job->credential().uname())) return false;
    if ((CmdT & QUERY_CLASS) && !in_list(CmdClassList, step->stepVars().jobClass)) return false;
    if ((CmdT & QUERY_GROUP) && !in_list(CmdGroupList, step->stepVars().group)) return false;
    if (CmdT & QUERY_RESERVATION_ID) {
        // Steps are bound to no reservation in this build.
        return false;
    }
    if ((CmdT & QUERY_QZ_JOB) && step->mode() != Step::QUAZEL) return false;
    return true;
}

void QueryJobs::answer_filters(Vector<string>& qz_steps) {
    Vector<cmStep*> list(0, 5);
    walk_step_path(list, qz_steps, CmdUser);
    Vector<cmStep*> answer(0, 5);
    for (int i = 0; i < list.size(); ++i) {
        cmStep* step = list[i];
        // The order saves work: the refreshes in check_step() are done only for steps that pass
        // the filters.
        if (passes_filters(step) && check_step(step)) {
            step->get_ref(kLabel);
            answer.insert(step);
        }
        // The scan's reference goes for each step, chosen or not. A chosen one has had its second
        // reference by now, so its count does not drop to zero in between.
        step->rel_ref(kLabel);
    }
    list.clear();
    send_answer(answer);
    release_all(answer);
}

void QueryJobs::send_answer(Vector<cmStep*>& list) {
    stream->encode();
    // QUERY_MEDIUM changes only the command under which the list is routed, not which steps are in
    // it.
    route_joblist(&list, (CmdT & QUERY_MEDIUM) ? QueryJobMediumCmd : QueryJobsCmd);
    send_ending_integer();
}

// Walks the whole list under its read lock so that each step is refreshed before the job is sent.
// It stops at the first step check_step() turns down, and both ways out release the lock.
int QueryJobs::check_job(Job* job) {
    job->stepListLockRead();
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        auto* step = dynamic_cast<cmStep*>(s);
        if (step && !check_step(step)) {
            job->stepListUnlock();
            return 0;
        }
    }
    job->stepListUnlock();
    return 1;
}

// The steps whose preemption the step's start still waits for, rebuilt
// when the job-start collection marked the list stale, and carried in the
// answer (the step's routed wait list). A start that waits on preemptions
// has no scheduling messages to show: they are cleared.
static void refresh_preempt_wait_list(cmStep* step) {
    if (!base::backfillScheduling()) return;
    // The collection lock is taken before the step lock and released after it. Keep this order,
    // since two threads taking them in opposite orders could block each other.
    scheduling::lockJobStartCollectionRead();
    step->lock();
    const bool rebuilt = !step->_waiting_on_steps_uptodate;
    const int waiting = rebuilt ? scheduling::buildPreemptWaitList(step) : step->waitingOnSteps().size();
    // A copy of the list is kept so that the query copy can be updated further down, after the
    // step's own lock has been released.
    const Vector<string> list = step->waitingOnSteps();
    step->preemptWaitList(list);
    // Messages are cleared only by the call that rebuilt the list. Rebuilt with 2 steps to wait
    // for clears them; rebuilt with 0, or already current with 2, leaves them alone.
    const bool clear = rebuilt && waiting != 0;
    if (clear) step->clearMessages();
    step->unlock();
    scheduling::unlockJobStartCollection();
    if (!keeps_query_copies()) return;
    // This lock is for reaching the copy through the step, while the copy's own lock guards its
    // fields. The step may have no copy, hence the null test.
    LOCK_TRACE(lockNamedRead, &step->step_for_query_lock, "step_for_query_lock");
    if (cmStep* copy = step->getStepForQuery()) {
        copy->lock();
        copy->waitingOnSteps(list);
        copy->_waiting_on_steps_uptodate = true;
        copy->preemptWaitList(list);
        if (clear) copy->clearMessages();
        copy->unlock();
    }
    LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
}

int QueryJobs::check_step(cmStep* step) {
    CmdStepFound = 1;
    refresh_preempt_wait_list(step);
    // The class limit is looked at only if the request carries QUERY_DASH_S and the step has a
    // class record.
    if (QObjPtr && (QObjPtr->getOptions() & QUERY_DASH_S) && step->class_rec) {
        step->lock();
        const ClassRec* cls = step->class_rec;
        // A negative maximum means no limit. With a maximum of 4, 3 running steps count as below
        // and the flag is cleared, while 4 set it.
        const bool below = cls->max_steps_running < 0 || cls->steps_running.getReal() < cls->max_steps_running;
        const unsigned int before = step->flags();
        if (below) step->clearFlag(Step::FLAG_CLASS_MAXJOBS);
        else step->setFlag(Step::FLAG_CLASS_MAXJOBS);
        const unsigned int after = step->flags();
        step->unlock();
        // The copy is locked and written only if the flag really changed, which spares most
        // queries the extra locks when the class limit is steady.
        if (before != after && keeps_query_copies()) {
            LOCK_TRACE(lockNamedRead, &step->step_for_query_lock, "step_for_query_lock");
            if (cmStep* copy = step->getStepForQuery()) {
                copy->lock();
                // The whole flag word is carried over, as read under the step's lock, not just the
                // class limit bit.
                copy->flags(after);
                copy->unlock();
            }
            LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
        }
    }
    return 1;
}

void load_all_qz_steps(Vector<string>& qz_steps, string user) {
    JobControlServices* daemon = JobControlServices::current();
    // The result serves only the log line; it does not widen or narrow what the user sees.
    const int admin = daemon && daemon->isAdministrator(user) ? 1 : 0;
    dprintfx(D_QUAZEL, "cvq: user: %s, CV_admin: %d.\n", user.data(), admin);
    // Our clusters have no Quazel job filter setting: the control system's
    // job list is never needed, and every step is visible.
    (void)qz_steps;
}

// Returns 0 for a step without a job and 1 for the rest, so callers may use the job of a step that
// passed. A Quazel step of another user goes through the branch below and still comes out as 1.
int continue_process_query_jobs(cmStep* step, Vector<string>& qz_steps, string user) {
    Job* job = step->job();
    if (!job) return 0;
    const CvCluster* cluster = CvConfig::this_cluster;
    int visible = 1;
    if (step->mode() == Step::QUAZEL && cluster && cluster->qzSupported() && cluster->qzActive() &&
        !(job->credential().uname() == user)) {
        // Without a job filter setting the Quazel filter is off.
        visible = 1;
        (void)qz_steps;
    }
    dprintfx(D_QUAZEL, "cvq: step %s, continue_flag is %d.\n", step->id().data(), visible);
    return visible;
}
