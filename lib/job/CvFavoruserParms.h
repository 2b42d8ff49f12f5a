#ifndef CV_JOB_CVFAVORUSERPARMS_H
#define CV_JOB_CVFAVORUSERPARMS_H

#include "sdo/CvFieldIds.h"
#include "job/CmdParms.h"

// What a favour-user request asks for.
enum CvFavoruserType {
    CV_ORDER_USER = 0,    // favour the users' steps
    CV_UNORDER_USER = 1,  // take the favour back
};

// The parameter record of a favour-user request (OrderUserCmd): the
// requesting user's name, the type and the users.
class CvFavoruserParms : public CmdParms {
public:
    explicit CvFavoruserParms(CmdType kind = CMD_FROM_USER);

    // Fills the type and the users; non-zero for an unknown type or an
    // empty list.
    int setCvFavoruserParms(int favor_type, char** users);

    CV_Type sub_type() const override { return CV_CvFavoruserParmsType; }
    const char* type_name() const override { return "CvFavoruserParms"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    int type = CV_ORDER_USER;
    Vector<string> user_list;
};

#endif
