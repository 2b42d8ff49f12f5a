/*
 * Rebuilds queued jobs from their command files and sends them to the central manager as one list.
 * do_command takes the waiting jobs, build leaves out those not to be sent, send writes the rest,
 * and one answer decides for the whole list: 1 queues the hand-over marks, anything else puts the
 * jobs back. Each take() is followed by sent() or putBack() on every path. After build, `taken`
 * and the built jobs match index for index; the first serves marking and keeping, the second the
 * stream.
 */
#include "JobNewTransaction.h"

#include <string>

#include "HandOverMarks.h"
#include "JobsToHandOver.h"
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

// Only fields the mark really sets are applied: {number 2, prio 50, ordered -1} gives step 2 the
// priority 50 and leaves its FLAG_ORDERED as it was.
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
    if (!queue) return job_for_central_manager(queued, {}, {});
    return job_for_central_manager(queued, queue->stepMarks(queued.number), queue->changes(queued.number));
}

Job* job_for_central_manager(const QueuedJob& queued, const std::vector<StepMark>& marks,
                             const std::vector<StepChange>& changes) {
    Vector<string> errors;
    Job* job = cv_parse_string(queued.command_file.c_str(), errors);
    if (!job) return nullptr;
    const string host = official_hostname();
    // Job 12 on host h becomes h.12 and its step 0 becomes h.12.0, the form from which the queue's
    // step_numbers reads both numbers back.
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
    // Applied after the loop, so the kept changes meet steps that already have their ids, defaults
    // and marks and are not overwritten by them.
    apply_kept_changes(*job, changes);
    return job;
}

JobNewTransaction::JobNewTransaction(JobsToHandOver& jobs, JobQueue& queue, HandOverMarks& marks)
    : OutboundTransAction(JobNewCmd, CvStreamSocket), jobs_(jobs), queue_(queue), marks_(marks) {
    setDaemonKind(CV_XactSchedd);
}

int JobNewTransaction::retryDelayAfter(int, int queue_delay_ms) const { return list_failed_ ? 0 : queue_delay_ms; }

std::vector<Job*> JobNewTransaction::build(std::vector<QueuedJob>& taken) {
    std::vector<long> numbers;
    for (const QueuedJob& job : taken) numbers.push_back(job.number);
    const std::vector<HandOverRead> reads = queue_.handOverReads(numbers);
    std::vector<Job*> built;
    size_t kept = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
        // A resynchronisation may have handed the job over meanwhile, or it ended.
        if (!reads[i].wanted) {
            dprintfx(D_ALWAYS, "Corv_schedd: job %ld is handed over already; it is not sent again.\n", taken[i].number);
            continue;
        }
        Job* job = job_for_central_manager(taken[i], reads[i].marks, reads[i].changes);
        if (!job) {
            dprintfx(D_ALWAYS, "Corv_schedd: job %ld no longer parses; it is not sent.\n", taken[i].number);
            continue;
        }
        built.push_back(job);
        // Closes the gaps in place. With jobs 5, 6 and 7 where 6 is not wanted, 7 moves to index 1
        // and the resize leaves 5 and 7. The test avoids moving an element onto itself.
        if (kept != i) taken[kept] = std::move(taken[i]);
        ++kept;
    }
    taken.resize(kept);
    return built;
}

bool JobNewTransaction::send(const std::vector<Job*>& built) {
    bool sent = true;
    // After the first failure `sent &&` skips the other routes, but the loop below still releases
    // the reference of every job.
    for (Job* job : built) sent = sent && stream->route(static_cast<Element&>(*job));
    Element* end = Element::allocate_int(0);
    sent = sent && stream->route(*end) && stream->endofrecord(TRUE);
    discard_new_element(end);
    for (Job* job : built) job->rel_ref(__PRETTY_FUNCTION__);
    return sent;
}

void JobNewTransaction::keep(std::vector<QueuedJob>& taken) {
    // Read before the move gives the jobs away; retryDelayAfter uses it to choose between no delay
    // and the queue's.
    list_failed_ = taken.size() > 1;
    jobs_.putBack(std::move(taken));
}

void JobNewTransaction::do_command() {
    std::vector<QueuedJob> taken = jobs_.take();
    const std::vector<Job*> built = build(taken);
    if (built.empty()) {
        jobs_.sent();
        return;
    }
    const bool sent = send(built);
    int ack = -1;
    if (!noteResult(sent && cv_read_ack(*stream, ack))) {
        keep(taken);
        return;
    }
    if (ack != 1) {
        for (const QueuedJob& job : taken)
            dprintfx(D_ALWAYS, "Corv_schedd: the central manager answered %d to job %ld; it is kept.\n", ack,
                     job.number);
        setStatus(0);
        keep(taken);
        return;
    }
    // Not waited for: the marks ride the queue's next commit, and each
    // job's log line follows its mark (HandOverMarks.h).
    for (const QueuedJob& job : taken) marks_.add(job.number);
    jobs_.sent();
}
