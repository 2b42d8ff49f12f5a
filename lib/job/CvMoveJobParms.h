#ifndef CV_JOB_CVMOVEJOBPARMS_H
#define CV_JOB_CVMOVEJOBPARMS_H

#include "sdo/CvFieldIds.h"
#include "job/CmdParms.h"

// The parameter record of a move request (MoveJobCmd): the requesting
// user's name, the job to move and the cluster it is to move to. The
// central manager's move order to the job's schedd carries the same job
// and cluster.
class CvMoveJobParms : public CmdParms {
public:
    explicit CvMoveJobParms(CmdType kind = CMD_FROM_USER) : CmdParms(kind) {}

    CV_Type sub_type() const override { return CV_CvMoveJobParmsType; }
    const char* type_name() const override { return "CvMoveJobParms"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    string job_id;
    string cluster_name;
};

#endif
