#include "RefetchJobsOutboundTx.h"

#include "fwork/Acknowledgement.h"
#include "fwork/CvStream.h"

void RefetchJobsOutboundTx::do_command() {
    if (!noteResult(cluster_list.route(*stream))) return;
    noteResult(cv_send_notice(*stream));
}
