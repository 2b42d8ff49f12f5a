#ifndef CV_PEERS_SCHEDD_JOBNEWTRANSACTION_H
#define CV_PEERS_SCHEDD_JOBNEWTRANSACTION_H

#include "JobQueue.h"
#include "config/OutboundTransAction.h"

class HandOverMarks;
class Job;

// Builds the job the central manager is sent: the parsed command file with
// its number, ids, schedd, queue date and owner, the priorities and favour
// marks the central manager set for its steps and the changes of its steps
// `queue` keeps (none without a queue). Null when the text no longer
// parses.
Job* job_for_central_manager(const QueuedJob& queued, JobQueue* queue = nullptr);

// A new job to the central manager (JobNewCmd): the job in element form,
// then an integer element that ends the list; the central manager answers
// one int. Only the answer 1 hands the job over: `marks` marks it so in the
// queue while the next job goes; any other answer, or none, keeps it and it
// is sent again after the retry delay.
class JobNewTransaction : public OutboundTransAction {
public:
    JobNewTransaction(QueuedJob job, JobQueue& queue, HandOverMarks& marks);
    void do_command() override;
    int reInit(int) override { return RETRY; }

private:
    QueuedJob job_;
    JobQueue& queue_;
    HandOverMarks& marks_;
};

#endif
