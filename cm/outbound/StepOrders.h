#ifndef CM_STEPORDERS_H
#define CM_STEPORDERS_H

#include <vector>

#include "OutboundStepTransAction.h"
#include "RetryBackoff.h"
#include "ScheddOrderRoute.h"
#include "base/OrderSender.h"
#include "util/string.h"

class CvMoveJobParms;
class cmMachine;
class cmStep;

// Failed deliveries after which an order to a schedd is given up. An order
// is tried at most this many times (the queue waits its retry delay between
// attempts); the give-up is logged with the command, the step and the target.
constexpr int kScheddOrderMaxAttempts = 6;
// The shared bounded answer: RETRY below the bound, else DEQUEUE after
// logging. `step_id` names the step in the give-up line.
int bounded_order_reinit(OutboundTransAction* t, int attempts, const char* step_id, const char* target);

// The step's hold flags and hold times.
class JobFlagsCommand : public OutboundStepTransAction {
public:
    explicit JobFlagsCommand(cmStep* step) : OutboundStepTransAction(JobFlagsCmd, CvStreamSocket, step) {}
    void do_command() override;
    int reInit(int attempts) override;
};

// The step's user priority.
class JobPrioCommand : public OutboundStepTransAction {
public:
    explicit JobPrioCommand(cmStep* step) : OutboundStepTransAction(JobPrioCmd, CvStreamSocket, step) {}
    void do_command() override;
    int reInit(int attempts) override;
};

// Remove or vacate the step, on behalf of `user_name`.
class JobTerminateCommand : public OutboundStepTransAction {
public:
    JobTerminateCommand(cmStep* step, const string& user, int type)
        : OutboundStepTransAction(JobTerminateCmd, CvStreamSocket, step), term_type(type), user_name(user) {}
    void do_command() override;
    int reInit(int attempts) override;

    int term_type;
    string user_name;
};

// The step's eligibility time; nothing is read back.
class JobEligibleCommand : public OutboundStepTransAction {
public:
    explicit JobEligibleCommand(cmStep* step) : OutboundStepTransAction(JobEligibleCmd, CvStreamSocket, step) {}
    void do_command() override;
    int reInit(int attempts) override;
};

// The step will not run. Keeps copies of the id and messages, not the step,
// so the step may be gone before the notice leaves.
class JobNotRunCommand : public OutboundTransAction {
public:
    explicit JobNotRunCommand(cmStep* step);
    void do_command() override;
    int reInit(int attempts) override;
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        return order_retry_delay(attempts, queue_delay_ms);
    }

    cmStep* cm_step;   // no reference: never followed
    string stepid;
    string messages;
};

// Preempt `preempt_stepid` for `preempting_step_stepid`.
class PreemptJobOutboundTransaction : public OutboundTransAction {
public:
    PreemptJobOutboundTransaction() : OutboundTransAction(JobPreemptCmd, CvStreamSocket) { stamp_schedd_order(*this); }
    void do_command() override;
    int reInit(int attempts) override;
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        return order_retry_delay(attempts, queue_delay_ms);
    }

    string preempt_stepid;
    string preempting_step_stepid;
    int adapter_preemptable = 0;
};

class ResumeJobOutboundTransaction : public OutboundTransAction {
public:
    ResumeJobOutboundTransaction() : OutboundTransAction(JobResumeCmd, CvStreamSocket) {}
    void do_command() override;
    int reInit(int attempts) override;
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        return order_retry_delay(attempts, queue_delay_ms);
    }

    string resume_stepid;
};

// Binds a step to a reservation; counts as delivered whatever the answer.
class JobBindOutboundTransaction : public OutboundTransAction {
public:
    JobBindOutboundTransaction() : OutboundTransAction(JobBindCmd, CvStreamSocket) { stamp_schedd_order(*this); }
    void do_command() override;
    int reInit(int attempts) override;
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        return order_retry_delay(attempts, queue_delay_ms);
    }

    string stepid;
    string reservation_id;
    int method = 0;
};

// Moves a job to another cluster: the order names the job and the cluster
// (the move request's parameters, which the order keeps). Tried at most retryMax + 1 times, and only
// while the job's schedd is up; then its steps lose the move-job hold and
// are queued again.
class MoveJobOutboundTransaction : public OutboundTransAction {
public:
    MoveJobOutboundTransaction(CvMoveJobParms* parms, cmMachine* schedd, std::vector<cmStep*>& steps);
    ~MoveJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        return order_retry_delay(attempts, queue_delay_ms);
    }

    CvMoveJobParms* move_job_parms;
    cmMachine* schedd_machine;
    int retryCount = 0;
    int retryMax = 3;
    std::vector<cmStep*> step_list;

private:
    void requeueSteps();
};

#endif
