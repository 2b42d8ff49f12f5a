#include "CMnotifyTxOut.h"

#include "fwork/Acknowledgement.h"

void CMnotifyTxOut::do_command() { noteResult(cv_send_notice(*stream)); }
