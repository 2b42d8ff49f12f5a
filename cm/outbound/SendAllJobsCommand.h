#ifndef CM_SENDALLJOBSCOMMAND_H
#define CM_SENDALLJOBSCOMMAND_H

#include <atomic>

#include "RetryBackoff.h"
#include "config/OutboundTransAction.h"
#include "util/Vector.h"

class cmJob;
class cmMachine;

// Asks a schedd that came up for every job it holds (SendAllJobsCmd, or
// RemoteSendAllJobsCmd after a remote reset). The answer is the job list
// itself, entered into the queues; the schedd's steps it did not confirm
// are terminated. Retried while the schedd is up; a schedd that went down
// meanwhile ends it. Holds a reference on the machine.
class SendAllJobsCommand : public OutboundTransAction {
public:
    SendAllJobsCommand(cmMachine* schedd, AllCommands code);
    ~SendAllJobsCommand() override;
    void do_command() override;
    int reInit(int attempts) override;
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        return order_retry_delay(attempts, queue_delay_ms);
    }
    // True while a request for a schedd's jobs is queued or under way: from
    // before the schedd takes the snapshot it answers with until its jobs
    // are entered here. A step that ends in between may be reported before
    // it is known here.
    static bool anyInProgress() { return in_progress_.load() > 0; }

private:
    static std::atomic<int> in_progress_;

    int receiveJobs(Vector<cmJob*>& jobs);
    void enterJobs(Vector<cmJob*>& jobs, int& result);

    cmMachine* schedd_;
};

#endif
