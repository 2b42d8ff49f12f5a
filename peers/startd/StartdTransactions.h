#ifndef CV_PEERS_STARTD_STARTDTRANSACTIONS_H
#define CV_PEERS_STARTD_STARTDTRANSACTIONS_H

#include <string>

#include "config/OutboundTransAction.h"
#include "process/InboundTransAction.h"

// A step to run (InitiateJobCmd): a StarterOrder; answered with an int, 1
// when a starter took the step, else 0 and the reason as a string. Only a
// daemon of the cluster may send it.
class InitiateStepTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// Kill a step (KillJobCmd): the step id; answered 1 when the step ran.
class KillStepTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The schedd's suspend order (JobPreemptCmd) and continue order
// (JobResumeCmd) for a step: the step id. The suspend is answered 1 once
// every process of the step is stopped, 0 when the step does not run
// here, 2 when its processes did not all stop in time (asked again); the
// continue 1 when the step runs here, else 0. Only a daemon of the
// cluster may send them.
class SuspendStepTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// VerifyStartdCmd: no fields, no answer; the startd reports its machine again.
class VerifyStartdTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// Resume (ResumeCmd) and Flush (FlushCmd) from the central manager, Drain
// (DrainCmd) and Resume from the master: empty records, no answer. Flush
// vacates every step and takes no new ones; Drain takes no new ones and
// lets those that run go on; Resume takes steps again.
class MachineOrderTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// A wall-clock limit reached (StepLimitCmd): the step id and the limit
// type (2 hard: the step is ended; 3 soft: its processes get SIGXCPU);
// answered 1 when the step runs here.
class StepLimitTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// Does the step run here (VerifyJobCmd)? The step id and the dispatch time
// of the start asked about; answered 1 when it runs, 2 when it ended and
// its outcome is still on its way to the schedd, 0 when this startd does
// not know it (it never ran here, or the startd was restarted since). A
// start answered 0 is given up: its order is refused if it still comes.
class VerifyStepTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// A task to start inside a running step (SpawnMpichParallelTaskCmd): the
// step id, the command text, the stdio flag. Answered with one int (1, or
// a negative answer of lib/job/TaskSpawn.h); after a 1 the connection
// carries the task's output until the task ends, and no more records.
class SpawnTaskTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// An sshd for a running step (SpawnSSHDCmd): the step id; answered with
// the sshd's port, or a negative answer of lib/job/TaskSpawn.h.
class SpawnSshdTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// A starter's report line to the step's schedd (JobStatusCmd): the step
// id, this machine, the line; the schedd answers 1. Sent until answered
// (an outcome also after a restart of the startd: it is kept on disk).
class StepStatusReport : public OutboundTransAction {
public:
    // `outcome`: the step's last line, which the startd remembers until it
    // leaves the queue.
    // `origin`: the emulated machine it is sent as, "" for this host.
    // `kept_file`: the outcome's file, which goes once the schedd answered.
    StepStatusReport(std::string step_id, std::string line, bool outcome, std::string origin = "",
                     std::string kept_file = "");
    void do_command() override;
    void dequeued() override;

private:
    std::string step_id_;
    std::string line_;
    bool outcome_;
    std::string kept_file_;
};

#endif
