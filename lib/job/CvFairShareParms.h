#ifndef CV_JOB_CVFAIRSHAREPARMS_H
#define CV_JOB_CVFAIRSHAREPARMS_H

#include "job/CmdParms.h"
#include "sdo/CvFieldIds.h"

// What a fair-share order asks for.
enum CvFairShareOperation {
    FAIR_SHARE_RESET = 0,
    FAIR_SHARE_SAVE = 1,
};

// The parameter record of a fair-share order (FairShareOrderCmd): the
// operation, the save directory and the save file name. A save writes the
// central manager's table to the file of that name in the directory (an
// absolute path without ".."; the name a plain file name). A reset with a
// save file (then an absolute path without "..") restores the table saved
// in it; without one it empties the history.
class CvFairShareParms : public CmdParms {
public:
    explicit CvFairShareParms(CmdType kind = CMD_FROM_USER) : CmdParms(kind) {}

    CV_Type sub_type() const override { return CV_CvFairShareParmsType; }
    const char* type_name() const override { return "CvFairShareParms"; }
    // The stream form: the operation, the directory and the file name.
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;
    // Traces the request (D_FAIRSHARE).
    void printData() const;

    int operation = FAIR_SHARE_RESET;
    string savedir;
    string savefile;
};

#endif
