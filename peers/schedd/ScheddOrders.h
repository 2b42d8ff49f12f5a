#ifndef CV_PEERS_SCHEDD_SCHEDDORDERS_H
#define CV_PEERS_SCHEDD_SCHEDDORDERS_H

#include "process/InboundTransAction.h"

// What the schedd serves besides submissions (docs/schedd.md). Only daemons
// of the cluster may send any of these; the library's authoriser refuses
// everyone else before a transaction runs.

// The start order (JobStartCmd): the step id, then the step record under
// the order's route word. The schedd hands the step to the startd of each
// of its machines and answers 1; 0 when it does not know the step.
class StartOrderTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// A starter's outcome, from the startd (JobStatusCmd): the step id, the
// startd's machine and the starter's report line; answered 1 once what it
// changes is stored, 0 when that failed (the startd sends it again).
class StepStatusTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The terminate order (JobTerminateCmd): step id, user name, term type;
// answered 1 when the step is the schedd's.
class TerminateOrderTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The preempt order (JobPreemptCmd: the step id, the preempting step's id,
// the adapter-preemptable flag) and the resume order (JobResumeCmd: the
// step id), from a daemon of the cluster only; answered 1 once taken (0
// for a step that is not in the queue). The step's suspension or
// resumption is reported when every machine carried it out.
class SuspensionOrderTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The resynchronisation request (SendAllJobsCmd): an empty record; the
// answer is every job of the queue in element form, then an integer
// element that ends the list.
class SendAllJobsTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The not-run notice (JobNotRunCmd): step id and the central manager's
// messages; the step ends without running. Answered 1.
class NotRunTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// Step orders the schedd takes note of (machine down, eligibility):
// logged and, where the central manager reads one, answered 1.
class NotedOrderTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// EnableNegotiatorQueue: an empty record, answered with one int.
// SendAllReservationsCmd: an empty record; this schedd keeps no
// reservations, so it answers the integer element that ends an empty list
// and reads the central manager's reservations, up to their ending integer
// element, in one record.
class ResynchronisationNoticeTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The master's drain and resume orders (DrainCmd, ResumeCmd): empty
// records, no answer, from a daemon of the cluster only (any other peer is
// refused and logged). A drained schedd takes no new submission; the jobs
// it holds go on to their end. Either order reports the schedd's state to
// the central manager at once.
class DrainOrderTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

#endif
