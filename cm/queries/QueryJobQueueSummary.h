#ifndef CM_QUERYJOBQUEUESUMMARY_H
#define CM_QUERYJOBQUEUESUMMARY_H

#include "util/Vector.h"
#include "util/string.h"
#include "inbound/UserCommand.h"

class JobSummary;
class QueryParms;
class cmStep;

// The central manager's side of the job queue summary
// (QueryJobQueueSummaryCmd 231): decodes one QueryParms and answers with
// counting records instead of jobs: one with an empty name for the whole
// queue (QUERY_ALL), or one per job owner, step class or step group
// (QUERY_USER, else QUERY_CLASS, else QUERY_GROUP) in the order their first
// step is met in step-id order; closed by the ending integer. Only the
// steps the user may see are counted. It runs without the process-wide
// control and takes the step path's read lock only while it walks it.
class QueryJobQueueSummary : public UserCommand {
public:
    QueryJobQueueSummary(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    ~QueryJobQueueSummary() override;

    void set_thread_control() override;
    void do_command() override;
    Vector<int>* specificationVector() override { return &fields; }

    // Counts one step into `record` by its state; ended steps count nowhere.
    static void update_job_summary(JobSummary* record, cmStep* step);

    QueryParms* QObjPtr = nullptr;

private:
    void answer_all(Vector<string>& qz_steps);
    void answer_grouped(Vector<string>& qz_steps);
    const char* peer_name() const;

    Vector<int> fields{0, 5};
};

#endif
