#ifndef CV_JOB_JOBSUMMARY_H
#define CV_JOB_JOBSUMMARY_H

#include "util/string.h"
#include "sdo/Context.h"

// The public identifiers a command reads a summary record by. They name
// the routed fields CV_VarJobSummaryName to CV_VarJobSummaryPreemptedCount
// (151001-151006) in the same order: the one mapping is
// JobSummary::routed_field.
enum JobSummaryData {
    CV_JobSummaryName = 5300,
    CV_JobSummaryRunningCount = 5301,
    CV_JobSummaryPendingCount = 5302,
    CV_JobSummaryWaitingCount = 5303,
    CV_JobSummaryHeldCount = 5304,
    CV_JobSummaryPreemptedCount = 5305,
};

// One record of a job queue summary: the steps of one user, class or group
// (or of the whole queue, with an empty name) that are running, pending,
// waiting, held and preempted.
class JobSummary : public Context {
public:
    JobSummary() = default;
    explicit JobSummary(const string& name) : name(name) {}

    CV_Type sub_type() const override { return CV_JobSummaryType; }
    const char* type_name() const override { return "JobSummary"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // The routed field of a public identifier; CV_VarEndOfContext for any
    // other number.
    static CV_Specification routed_field(int public_id);
    // A count by its public identifier (0 for the name or another number).
    int count(int public_id) const;
    // The five counts together.
    int total() const { return running + pending + waiting + held + preempted; }

    // Makes received CV_JobSummaryType contexts records of this class.
    static void register_allocator();

    string name;
    int running = 0, pending = 0, waiting = 0, held = 0, preempted = 0;
};

#endif
