#ifndef CM_REFETCHJOBSOUTBOUNDTX_H
#define CM_REFETCHJOBSOUTBOUNDTX_H

#include "config/OutboundTransAction.h"
#include "util/Vector.h"
#include "util/string.h"

class cmMachine;

// Asks a schedd to send again its jobs that concern the clusters named.
// Holds a reference on the schedd's machine for its life; retried while
// that schedd is up.
class RefetchJobsOutboundTx : public OutboundTransAction {
public:
    explicit RefetchJobsOutboundTx(cmMachine* schedd);
    ~RefetchJobsOutboundTx() override;
    void do_command() override;
    int reInit(int attempts) override;

    Vector<string> cluster_list{0, 5};

private:
    cmMachine* schedd_;
};

#endif
