#ifndef CV_JOB_CVHOLDPARMS_H
#define CV_JOB_CVHOLDPARMS_H

#include "job/CmdParms.h"
#include "sdo/CvFieldIds.h"

// What a hold request asks for.
enum CvHoldType {
    CV_HOLD_USER = 0,
    CV_HOLD_SYSTEM = 1,
    CV_HOLD_RELEASE = 2,
    CV_HOLD_REL_MOVE_JOB = 3,
};

// The parameter record of a hold or release request (HoldCmd): the
// requesting user's name, the hold type, the user, host, step and job lists
// that select the steps, the audit text and the command-parameter integer
// (2 only on the move-job release a daemon asks for).
class CvHoldParms : public CmdParms {
public:
    explicit CvHoldParms(CmdType kind = CMD_FROM_USER);

    // Fills the type and the lists; non-zero when the request would select
    // nothing or names an unknown type.
    int setCvHoldParms(int hold_type, char** users, char** hosts, char** steps, char** jobs);

    CV_Type sub_type() const override { return CV_CvHoldParmsType; }
    const char* type_name() const override { return "CvHoldParms"; }
    // The stream form: the name, the type, the lists (string arrays), the
    // audit text and the command-parameter integer.
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    int type = CV_HOLD_USER;
    int cmd_flag = 0;
    Vector<string> user_list;
    Vector<string> host_list;
    Vector<string> step_list;
    Vector<string> job_list;
    string messages;

private:
    Vector<string>* listOf(CV_Specification id);
};

// Copies a null-terminated word list into `into` (an absent list empties it).
void copy_word_list(Vector<string>& into, char** words);

#endif
