#ifndef CM_JOBSTATEREPORTS_H
#define CM_JOBSTATEREPORTS_H

#include "InboundScheddTransAction.h"
#include "job/Step.h"
#include "util/string.h"

class cmStep;

// A schedd's report on one of its steps, in two phases. The first runs on
// the connection's thread without the process-wide control: it decodes the
// report (a report that does not decode is not answered and fails the
// transaction), answers 1 at once, finds the step, checks the sender, the
// dispatch time and the state, sets the state that queries see and leaves
// the step with the report's code for the negotiator thread. The second
// (each class's static do_work) runs there at the start of the next cycle,
// under the step's write lock, checks the state again and applies the real
// change; when it refuses, queries see the real state again.
//
// A report is taken only from the step's schedd: the machine the
// connection comes from must be the step's schedd machine.
class JobStateReport : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void set_thread_control() override;

    // Second-phase helpers, for the report classes.
    // The state queries see becomes the real one again (the check of the
    // second phase refused the report).
    static void restoreQueryState(cmStep* step);
    // The query copy follows the step, when the cluster keeps copies.
    static void refreshQueryCopy(cmStep* step);
    // An ended or returned step back into the queues of its new state, the
    // job-start collection told under the backfill scheduler.
    static void requeue(cmStep* step);
    // Off the daemon's immediate steps, keeping the others' order.
    static void dropImmediate(cmStep* step);
    static void noteQueuesChanged();

protected:
    // The step of `id` with a reference, or null (logged as "Step %s not
    // found by <report> command.").
    cmStep* findStep(const string& id, const char* report);
    // Whether the connection comes from the step's schedd; refusals logged.
    bool fromStepSchedd(cmStep* step, const char* report);
    // The caller holds the step's lock. Logs a difference.
    static bool dispatchMatches(cmStep* step, long reported);
    // Sets the state queries see (the step's and its query copy's), and
    // hands the step, with the reference the caller took, to the
    // negotiator thread.
    void leaveForNegotiator(cmStep* step, Step::state_code shown);
    // Reads the step id; logs `failure` (when given) if it cannot.
    bool readStepId(string& id, const char* failure);
    bool readDispatch(long& t, const string& id, const char* failure);
    // Acknowledges the report; a failed answer is logged, the report goes on.
    void acknowledge();
    // Finds the step an end report names and acknowledges the report. A
    // step not known here while a schedd's jobs are being fetched is
    // answered 0, so the schedd keeps the report and sends it again: the
    // step may have ended after the schedd took the snapshot of its jobs,
    // and an end answered 1 and dropped would leave it booked here for ever.
    cmStep* findEndedStep(const string& id, const char* report);
};

class JobStartingInboundTransaction : public JobStateReport {
public:
    using JobStateReport::JobStateReport;
    void do_command() override;
    static void do_work(cmStep* step);
    string step_id;
};

class JobStartedCommand : public JobStateReport {
public:
    using JobStateReport::JobStateReport;
    void do_command() override;
    static void do_work(cmStep* step);
    string step_id;
    long dispatch_time = 0;
};

class JobCompletedCommand : public JobStateReport {
public:
    using JobStateReport::JobStateReport;
    void do_command() override;
    static void do_work(cmStep* step);
    string step_id;
    long dispatch_time = 0;
    int completion_code = 0;
};

class JobRemovedCommand : public JobStateReport {
public:
    using JobStateReport::JobStateReport;
    void do_command() override;
    static void do_work(cmStep* step);
    string step_id;
    long dispatch_time = 0;
};

class JobVacatedCommand : public JobStateReport {
public:
    using JobStateReport::JobStateReport;
    void do_command() override;
    static void do_work(cmStep* step);
    // Whether the step counts as a scale-across copy, which may be
    // vacated while idle.
    static bool scaleAcrossCopy(cmStep* step);
    string step_id;
    long dispatch_time = 0;
    int hold_and_vacate = 0;
};

class JobRejectedCommand : public JobStateReport {
public:
    using JobStateReport::JobStateReport;
    void do_command() override;
    static void do_work(cmStep* step);
    string step_id;
    long dispatch_time = 0;
    string rejecting_machine;
};

// The schedd's reports that a step it was ordered to preempt is suspended
// (JobPreempted) and that one ordered resumed runs again (JobResumed): the
// step id alone.
class JobPreemptedInboundTransaction : public JobStateReport {
public:
    using JobStateReport::JobStateReport;
    void do_command() override;
    static void do_work(cmStep* step);
    string step_id;
};

class JobResumedInboundTransaction : public JobStateReport {
public:
    using JobStateReport::JobStateReport;
    void do_command() override;
    static void do_work(cmStep* step);
    string step_id;
};

// The text of a time for the dispatch-time line: local time, "UNKNOWN"
// for 0.
string report_time_text(long t);

#endif
