// The job queue summary: the visible steps counted as running, pending,
// waiting, held and preempted, for the whole queue or per user, class or
// group. A grouped answer finds each step's record through a map from the
// key to the record, so the count stays linear in the steps.
#include "QueryJobQueueSummary.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/PeerText.h"
#include "util/Printer.h"
#include "thread/Thread.h"
#include "sdo/Element.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/Job.h"
#include "job/JobSummary.h"
#include "job/QueryParms.h"
#include "QueryJobs.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"

namespace {

// Walks the step path once per request and turns the steps it meets into JobSummary counters. For
// QUERY_ALL the counting is done inside the scan callback; for a grouped answer the callback only
// collects referenced steps, and the grouping runs after the scan has returned. Both ways leave
// the choice of counter to update_job_summary() and start writing only when the counting is over.
// References are taken and given back under the same label.
constexpr const char* kLabel = "void QueryJobQueueSummary::do_command()";
constexpr unsigned int kHoldFlags =
    Step::FLAG_MODIFY_HOLD | Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD;

// The scan passes its callback one untyped pointer, so this bundles what the callback needs. The
// record and the step list are borrowed and must outlive the scan.
struct CountAll {
    JobSummary* record;
    Vector<string>* qz_steps;
    string user;
};

void count_visible(cmStep* step, void* a, void*) {
    auto* c = static_cast<CountAll*>(a);
    if (continue_process_query_jobs(step, *c->qz_steps, c->user))
        QueryJobQueueSummary::update_job_summary(c->record, step);
}

struct CollectVisible {
    Vector<cmStep*>* list;
    Vector<string>* qz_steps;
    string user;
};

void collect_visible(cmStep* step, void* a, void*) {
    auto* c = static_cast<CollectVisible*>(a);
    if (!continue_process_query_jobs(step, *c->qz_steps, c->user)) return;
    // The reference is taken while the scan is still on the step, so that the step outlives the
    // scan; answer_grouped() gives it back.
    step->get_ref(kLabel);
    c->list->insert(step);
}

void scan_step_path(void (*visit)(cmStep*, void*, void*), void* arg) {
    BTreeManager<cmStep, string>::Cursor_t cursor(0, 5);
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", __func__);
    StepsState* state = steps::state();
    // Without a state no step is visited, and the callers go on to send a record of zeros or no
    // record at all.
    if (state) state->global_steppath.scan(cursor, visit, arg, nullptr);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", __func__);
}

}  // namespace

// do_command() clears the pointer each time it deletes the object, so this does not delete it
// twice.
QueryJobQueueSummary::~QueryJobQueueSummary() { delete QObjPtr; }

void QueryJobQueueSummary::set_thread_control() { Thread::loseControl(); }

const char* QueryJobQueueSummary::peer_name() const { return machine() ? machine()->name.data() : ""; }

void QueryJobQueueSummary::update_job_summary(JobSummary* record, cmStep* step) {
    switch (step->state()) {
        case Step::STATE_IDLE:
        case Step::STATE_UNEXPANDED:
            // One hold flag is enough. Of two idle steps, one with a user hold and one without,
            // the first adds to held and the second to waiting.
            if (step->flags() & kHoldFlags)
                ++record->held;
            else
                ++record->waiting;
            break;
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        // A step about to be preempted already counts as pending, no longer as running, and moves
        // to preempted only with STATE_PREEMPTED.
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING: ++record->pending; break;
        case Step::STATE_RUNNING: ++record->running; break;
        case Step::STATE_HOLD:
        case Step::STATE_DEFERRED:
        case Step::STATE_NOTQUEUED: ++record->held; break;
        case Step::STATE_PREEMPTED: ++record->preempted; break;
        default: break;
    }
}

void QueryJobQueueSummary::do_command() {
    dprintfx(D_FUNC_ENTRY, "@@@ QueryJobQueueSummary\n");
    dprintfx(D_CM, "Got Query job summary command\n");
    QObjPtr = new QueryParms(CMD_FROM_USER);
    stream->decode();
    Element* into = QObjPtr;
    const bool read = Element::route_decode(*stream, into) != 0;
    if (read) finish_request();
    // The requester is the user the connection proved; a name the request
    // carries counts only when the peer may act for it.
    if (!read || (QObjPtr->getName().length() > 0 && !set_requesting_user(QObjPtr->getName()))) {
        // An unreadable request and a refused name end alike: the peer gets the ending integer
        // with no record before it.
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        stream->encode();
        send_ending_integer();
        delete QObjPtr;
        QObjPtr = nullptr;
        return;
    }
    CmdT = QObjPtr->getFlag();
    Vector<string> qz_steps(0, 5);
    // This has to follow the check of the requested name, because what is visible is judged for
    // the user that check settles on.
    load_all_qz_steps(qz_steps, CmdUser);
    if (CmdT & QUERY_ALL)
        answer_all(qz_steps);
    else
        answer_grouped(qz_steps);
    dprintfx(D_ALWAYS, "cvq: by %s from %s: end\n", CmdUser.data(), peer_text(peer_name()).data());
    delete QObjPtr;
    QObjPtr = nullptr;
}

void QueryJobQueueSummary::answer_all(Vector<string>& qz_steps) {
    auto* record = new JobSummary(string(""));
    record->get_ref(kLabel);
    CountAll count{record, &qz_steps, CmdUser};
    // The scan is finished before the stream is turned to writing, so a slow peer cannot prolong
    // the walk of the step path.
    scan_step_path(count_visible, &count);
    stream->encode();
    stream->set_route_flag(0x31000000u | QueryJobQueueSummaryCmd);
    const int sent = stream->route(static_cast<Element&>(*record));
    setStatus(sent);
    if (!sent) {
        dprintfx(D_ALWAYS, "Cannot send job summary %s\n", record->name.data());
        stream->set_route_flag(0);
    }
    dprintfx(D_ALWAYS, "%s: job summary sent\n", kLabel);
    send_ending_integer();
    stream->set_route_flag(0);
    record->rel_ref(kLabel);
}

void QueryJobQueueSummary::answer_grouped(Vector<string>& qz_steps) {
    Vector<cmStep*> list(0, 5);
    CollectVisible collect{&list, &qz_steps, CmdUser};
    scan_step_path(collect_visible, &collect);
    // The vector keeps the records in the order their keys were first met, which the unordered map
    // would lose.
    std::vector<JobSummary*> records;
    std::unordered_map<std::string, JobSummary*> by_key;
    for (int i = 0; i < list.size(); ++i) {
        cmStep* step = list[i];
        Job* job = step->job();
        // The key stays null for a step without a job, or when none of the three grouping flags is
        // set. Such a step is not counted, but its reference is still given back below.
        const char* key = nullptr;
        if (!job)
            key = nullptr;
        else if (CmdT & QUERY_USER)
            key = job->credential().uname().data();
        else if (CmdT & QUERY_CLASS)
            key = step->stepVars().jobClass.data();
        else if (CmdT & QUERY_GROUP)
            key = step->stepVars().group.data();
        if (key) {
            // The lookup inserts a null pointer for a new key, and the assignment through the
            // reference fills that same entry. Steps with the keys a, b, a thus make two records,
            // the first counting two steps. The map holds its own copy of the key, so the step may
            // be released afterwards.
            JobSummary*& record = by_key[key];
            if (!record) {
                record = new JobSummary(string(key));
                record->get_ref(kLabel);
                records.push_back(record);
            }
            update_job_summary(record, step);
        }
        step->rel_ref(kLabel);
    }
    // The references are already gone at this point, so only the bare pointers are dropped.
    list.clear();
    stream->encode();
    for (JobSummary* record : records) {
        stream->set_route_flag(0x38000000u | QueryJobQueueSummaryCmd);
        if (!stream->route(static_cast<Element&>(*record)))
            dprintfx(D_ALWAYS, "Cannot send job %s\n", record->name.data());
        record->rel_ref(kLabel);
    }
    send_ending_integer();
    stream->set_route_flag(0);
}
