#ifndef CM_REFETCHJOBSOUTBOUNDTX_H
#define CM_REFETCHJOBSOUTBOUNDTX_H

#include "fwork/OutboundTransAction.h"
#include "util/Vector.h"
#include "util/string.h"

// Asks a schedd to send again its jobs that concern the clusters named.
class RefetchJobsOutboundTx : public OutboundTransAction {
public:
    RefetchJobsOutboundTx() : OutboundTransAction(RefetchJobsTx, CvStreamSocket) {}
    void do_command() override;

    Vector<string> cluster_list{0, 5};
};

#endif
