#ifndef CV_JOB_CVPRIOPARMS_H
#define CV_JOB_CVPRIOPARMS_H

#include "sdo/CvFieldIds.h"
#include "job/CmdParms.h"

// How a priority request changes a step's user priority.
enum CvPrioType {
    CV_PRIO_ABS = 0,  // set it to the value
    CV_PRIO_ADJ = 1,  // add the (signed) value
};

// The parameter record of a priority request (PrioCmd): the requesting
// user's name, the type, the value and the step and job lists that name the
// steps.
class CvPrioParms : public CmdParms {
public:
    explicit CvPrioParms(CmdType kind = CMD_FROM_USER);

    // Fills the type, the value and the lists; non-zero for an unknown type
    // or when no step or job is named.
    int setCvPrioParms(int prio_type, int prio_value, char** steps, char** jobs);

    CV_Type sub_type() const override { return CV_CvPrioParmsType; }
    const char* type_name() const override { return "CvPrioParms"; }
    // The stream form: the name, the type, the value, the lists.
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    int type = CV_PRIO_ABS;
    int value = 0;
    Vector<string> step_list;
    Vector<string> job_list;
};

#endif
