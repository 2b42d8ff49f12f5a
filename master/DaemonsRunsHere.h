#ifndef MASTER_DAEMONSRUNSHERE_H
#define MASTER_DAEMONSRUNSHERE_H

#include "config/OutboundTransAction.h"

// SendDaemonsRunsHereCmd (169) to the central manager: the machine's
// startd-runs-here and schedd-runs-here flags, two XDR ints; no reply.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd_runs, int schedd_runs);
    void do_command() override;

    int startd_runs;
    int schedd_runs;
};

#endif
