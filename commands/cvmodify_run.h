#ifndef CV_COMMANDS_CVMODIFY_RUN_H
#define CV_COMMANDS_CVMODIFY_RUN_H

#include "job/CvModify.h"

// The library call cvmodify makes once, or once per cluster of -X.
using ModifyCall = int (*)(int version, CvError** error, CV_modify_param** cmdp, char** step_list, const char* cm_host);

// cvmodify from its command line to its exit status: the checks of the
// options and values, one modification record, and `call` once, or once per
// -X cluster with CV_CLUSTER_LIST naming it (stopping at the first failure).
int cvmodify_main(int argc, char** argv, ModifyCall call);

#endif
