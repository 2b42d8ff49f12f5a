#ifndef CV_JOB_CKPTUPDATEDATA_H
#define CV_JOB_CKPTUPDATEDATA_H

#include "sdo/Context.h"

class Step;

// The checkpoint update a checkpoint transaction carries. The daemons that
// take checkpoints refine what an update does; by default a failed
// checkpoint start is not handled (0) and a checkpoint request is granted
// (1).
class CkptUpdateData : public Context {
public:
    CV_Type sub_type() const override { return CV_CkptUpdateType; }
    const char* type_name() const override { return "CkptUpdateData"; }

    virtual int processCkptStartFail(Step*) { return 0; }
    virtual int requestCkpt(Step*) { return 1; }
};

#endif
