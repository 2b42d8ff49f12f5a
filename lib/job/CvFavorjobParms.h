#ifndef CV_JOB_CVFAVORJOBPARMS_H
#define CV_JOB_CVFAVORJOBPARMS_H

#include "sdo/CvFieldIds.h"
#include "job/CmdParms.h"

// What a favour-job request asks for.
enum CvFavorjobType {
    CV_ORDER_JOB = 0,    // favour the steps
    CV_UNORDER_JOB = 1,  // take the favour back
};

// The parameter record of a favour-job request (OrderJobCmd): the
// requesting user's name, the type and the step and job lists.
class CvFavorjobParms : public CmdParms {
public:
    explicit CvFavorjobParms(CmdType kind = CMD_FROM_USER);

    // Fills the type and the lists; non-zero for an unknown type or when no
    // step or job is named.
    int setCvFavorjobParms(int favor_type, char** steps, char** jobs);

    CV_Type sub_type() const override { return CV_CvFavorjobParmsType; }
    const char* type_name() const override { return "CvFavorjobParms"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    int type = CV_ORDER_JOB;
    Vector<string> step_list;
    Vector<string> job_list;
};

#endif
