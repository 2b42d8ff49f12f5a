#include "JobNewTransaction.h"

#include <string>

#include "HandOverMarks.h"
#include "ScheddModifyOrder.h"
#include "StarterOrder.h"
#include "config/ConfigKeywords.h"
#include "fwork/Acknowledgement.h"
#include "fwork/RouteWords.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Printer.h"

namespace {

void apply_mark(JobStep* step, const std::vector<StepMark>& marks) {
    for (const StepMark& mark : marks) {
        if (mark.number != step->number()) continue;
        if (mark.prio >= 0) step->prio(mark.prio);
        if (mark.ordered == 1) step->setFlag(Step::FLAG_ORDERED);
        if (mark.ordered == 0) step->clearFlag(Step::FLAG_ORDERED);
    }
}

}  // namespace

Job* job_for_central_manager(const QueuedJob& queued, JobQueue* queue) {
    const std::vector<StepMark> marks = queue ? queue->stepMarks(queued.number) : std::vector<StepMark>();
    Vector<string> errors;
    Job* job = cv_parse_string(queued.command_file.c_str(), errors);
    if (!job) return nullptr;
    const string host = official_hostname();
    string id = host;
    id += ".";
    id += std::to_string(queued.number).c_str();
    job->id(id);
    job->number(static_cast<int>(queued.number));
    job->scheddHost(host);
    job->submitHost(host);
    job->queued(queued.queued);
    job->credential().setFromUid(queued.owner_uid);
    if (queued.interactive & INTERACTIVE_JOB) job->stepType(Job::INTERACTIVE);
    UiLink<JobStep>* link = nullptr;
    for (JobStep* step = job->getFirstJobStep(link); step; step = job->getNextJobStep(link)) {
        string step_id = id;
        step_id += ".";
        step_id += std::to_string(step->number()).c_str();
        step->id(step_id);
        if (step->stepVars().initialDir.length() == 0) step->stepVars().initialDir = queued.initial_dir.c_str();
        if (step->stepVars().jobClass.length() == 0) step->stepVars().jobClass = kDefaultClass;
        if (step->stepVars().group.length() == 0) step->stepVars().group = kDefaultGroup;
        apply_mark(step, marks);
        // An interactive job's steps are never preempted: its user waits at
        // the terminal. With an immediate wait its first step is tried in
        // one dispatching cycle only.
        if (queued.interactive & INTERACTIVE_JOB) step->setPreemptable(false);
        if ((queued.interactive & INTERACTIVE_IMMEDIATE) && step->number() == 0)
            step->flags(step->flags() | Step::FLAG_IMMEDIATE);
    }
    if (queue) apply_kept_changes(*job, queue->changes(queued.number));
    return job;
}

JobNewTransaction::JobNewTransaction(QueuedJob job, JobQueue& queue, HandOverMarks& marks)
    : OutboundTransAction(JobNewCmd, CvStreamSocket), job_(std::move(job)), queue_(queue), marks_(marks) {
    setDaemonKind(CV_XactSchedd);
}

void JobNewTransaction::do_command() {
    // A resynchronisation may have handed the job over meanwhile, or it ended.
    QueuedJob current;
    if (!queue_.find(job_.number, current) || current.handed_over) {
        dprintfx(D_ALWAYS, "Corv_schedd: job %ld is handed over already; it is not sent again.\n", job_.number);
        return;
    }
    Job* job = job_for_central_manager(job_, &queue_);
    if (!job) {
        dprintfx(D_ALWAYS, "Corv_schedd: job %ld no longer parses; it is not sent.\n", job_.number);
        return;
    }
    Element* end = Element::allocate_int(0);
    const bool sent = stream->route(static_cast<Element&>(*job)) && stream->route(*end) && stream->endofrecord(TRUE);
    discard_new_element(end);
    job->rel_ref(__PRETTY_FUNCTION__);
    int ack = -1;
    if (!noteResult(sent && cv_read_ack(*stream, ack))) return;
    if (ack != 1) {
        dprintfx(D_ALWAYS, "Corv_schedd: the central manager answered %d to job %ld; it is kept.\n", ack, job_.number);
        setStatus(0);
        return;
    }
    // Not waited for: the mark rides the queue's next commit, and the job's
    // log line follows it (HandOverMarks.h).
    marks_.add(job_.number);
}
