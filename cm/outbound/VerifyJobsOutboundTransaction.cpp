#include "VerifyJobsOutboundTransaction.h"

#include "fwork/Acknowledgement.h"
#include "fwork/CvStream.h"

void VerifyJobsOutboundTransaction::do_command() { noteResult(cv_send_notice(*stream)); }
