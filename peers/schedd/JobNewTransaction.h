#ifndef CV_PEERS_SCHEDD_JOBNEWTRANSACTION_H
#define CV_PEERS_SCHEDD_JOBNEWTRANSACTION_H

#include "JobQueue.h"
#include "config/OutboundTransAction.h"

class HandOverMarks;
class Job;
class JobsToHandOver;

// Builds the job the central manager is sent: the parsed command file with
// its number, ids, schedd, queue date and owner, the priorities and favour
// marks the central manager set for its steps and the changes of its steps
// `queue` keeps (none without a queue). Null when the text no longer
// parses.
Job* job_for_central_manager(const QueuedJob& queued, JobQueue* queue = nullptr);
// The same with the marks and changes already read.
Job* job_for_central_manager(const QueuedJob& queued, const std::vector<StepMark>& marks,
                             const std::vector<StepChange>& changes);

// New jobs to the central manager (JobNewCmd): the jobs waiting in `jobs`
// when it runs, each in element form, then an integer element that ends
// the list; the central manager answers one int for the list. Only the
// answer 1 hands the jobs over: `marks` marks them so in the queue while
// the next jobs go; any other answer, or none, keeps them: they go again,
// each alone (JobsToHandOver.h), after the retry delay when the failed
// JobNew held one job and at once when it held several.
class JobNewTransaction : public OutboundTransAction {
public:
    JobNewTransaction(JobsToHandOver& jobs, JobQueue& queue, HandOverMarks& marks);
    void do_command() override;
    int reInit(int) override { return RETRY; }
    void start() override { list_failed_ = false; }
    int retryDelayAfter(int attempts, int queue_delay_ms) const override;

private:
    // The jobs of `taken` still to hand over, built for the central
    // manager; those that are not are logged and left out.
    std::vector<Job*> build(std::vector<QueuedJob>& taken);
    bool send(const std::vector<Job*>& built);
    // The JobNew of `taken` failed.
    void keep(std::vector<QueuedJob>& taken);

    JobsToHandOver& jobs_;
    JobQueue& queue_;
    HandOverMarks& marks_;
    bool list_failed_ = false;  // the last failed attempt carried several jobs
};

#endif
