#ifndef CV_PEERS_STARTD_STARTDFESKSTAT_H
#define CV_PEERS_STARTD_STARTDFESKSTAT_H

#include <sys/types.h>

#include "process/InboundTransAction.h"

class FeskStat;

// What the processes of one process group use now, read from /proc: CPU
// seconds of the live processes (snapshot) and with the ended children
// they waited for (total), real and virtual memory now and at their
// highest, and large pages now, in kilobytes, summed over the group.
void measure_process_group(pid_t group, FeskStat& into);

// The resource use of a step this startd runs (QueryFeskStatCmd), from any
// user: one QueryParms naming the step (the first of its step list). The
// answer, in one record: the step's FeskStat and the integer 0; or the
// integer 2 alone when the step does not run on the machine asked, 3 when
// the cluster does not enforce consumable resources (its FESK setting is
// off). An emulated machine's step runs without a process: its figures are
// all 0.
class FeskStatTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

#endif
