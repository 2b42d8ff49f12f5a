/*
 * Sends a bare notice and notes whether that succeeded.
 */
#include "VerifyJobsOutboundTransaction.h"

#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"

void VerifyJobsOutboundTransaction::do_command() { noteResult(cv_send_notice(*stream)); }
