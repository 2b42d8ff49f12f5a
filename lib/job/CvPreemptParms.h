#ifndef CV_JOB_CVPREEMPTPARMS_H
#define CV_JOB_CVPREEMPTPARMS_H

#include "job/CmdParms.h"
#include "sdo/CvFieldIds.h"

// What a preempt request asks for: suspend or end the steps by a method,
// resume steps a user preemption suspended, or suspend them as the system
// would (so the scheduler resumes them by itself).
enum CV_preempt_op {
    PREEMPT_STEP = 0,
    RESUME_STEP = 1,
    SYSTEM_PREEMPT_STEP = 2,
};

// The name of a preemption method (preempt_method of the class rules), as
// traces and listings show it; "UNKNOWN" for another value.
const char* preemptMethodName(int method);

// The parameter record of a preempt or resume request (JobPreemptCmd): the
// requesting user's name, a single step id (when not empty it is the only
// step the request selects), the operation, the method, and the user, host,
// job and step lists that select the steps.
class CvPreemptParms : public CmdParms {
public:
    explicit CvPreemptParms(CmdType kind = CMD_FROM_USER);

    CV_Type sub_type() const override { return CV_CvPreemptParmsType; }
    const char* type_name() const override { return "CvPreemptParms"; }
    // The stream form: the name, the step id, the operation, the method and
    // the four lists (string arrays).
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    string step_id;
    int type = PREEMPT_STEP;
    int method = 0;
    Vector<string> user_list;
    Vector<string> host_list;
    Vector<string> job_list;
    Vector<string> step_list;

private:
    Vector<string>* listOf(CV_Specification id);
};

#endif
