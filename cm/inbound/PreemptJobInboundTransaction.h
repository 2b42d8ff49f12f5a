#ifndef CM_PREEMPTJOBINBOUNDTRANSACTION_H
#define CM_PREEMPTJOBINBOUNDTRANSACTION_H

#include "UserCommand.h"

// The preempt and resume request of cvpreempt (JobPreemptCmd 95), for
// administrators only. It is answered 0 (or -1 to a requester who is no
// administrator) before any step changes. The steps it selects (a single
// step id overrides every list; users, else hosts, else jobs and steps),
// widened to whole coscheduled sets, are each checked and then suspended,
// ended by the request's method, or, for a resume, handed back to the
// scheduler. Each preempted step records "user" as its preemptor.
class PreemptJobInboundTransaction : public UserCommand {
public:
    PreemptJobInboundTransaction(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    // Runs the negotiator once when the queues changed.
    ~PreemptJobInboundTransaction() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    int preempt_type = 0;
    int preempt_method = 0;

private:
    // The selection's steps, each with a reference; false when the request
    // names nothing.
    bool select_preempted(Vector<cmStep*>* steps);
    int check_preemptable(cmStep* step);
    void resume(cmStep* step);
    // A step the system preempted becomes the user's: no new suspension.
    void take_over_system_preemption(cmStep* step);
    void preempt_by_method(cmStep* step);
    void record_preemption(cmStep* step, int state);
    void suspend(cmStep* step);
};

#endif
