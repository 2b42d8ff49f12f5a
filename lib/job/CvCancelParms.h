#ifndef CV_JOB_CVCANCELPARMS_H
#define CV_JOB_CVCANCELPARMS_H

#include "job/CmdParms.h"
#include "sdo/CvFieldIds.h"

// The parameter record of a cancel request (RemoveCmd): the requesting
// user's name, the user, host, step and job lists that select the steps,
// the message text the removed steps keep, and the flag that lets an owner
// remove a container step.
class CvCancelParms : public CmdParms {
public:
    explicit CvCancelParms(CmdType kind = CMD_FROM_USER);

    // Fills the lists and the flag; non-zero when the request would select
    // nothing.
    int setCvCancelParms(char** users, char** hosts, char** steps, char** jobs, int remove_flag);

    CV_Type sub_type() const override { return CV_CvCancelParmsType; }
    const char* type_name() const override { return "CvCancelParms"; }
    // The stream form: the name, the four lists (string arrays), the message
    // text and the flag.
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    Vector<string> user_list;
    Vector<string> host_list;
    Vector<string> step_list;
    Vector<string> job_list;
    string messages;
    int flag = 0;

private:
    Vector<string>* listOf(CV_Specification id);
};

#endif
