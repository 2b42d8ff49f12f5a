#ifndef CV_JOB_CTLPARMS_H
#define CV_JOB_CTLPARMS_H

#include "sdo/CvFieldIds.h"
#include "job/CmdParms.h"

// The control codes a control request carries: what an administrator asks
// the master of a machine to do (cvctl and the file-system monitor share
// them).
enum CtlType {
    CTL_BOOT = 0,
    CTL_SHUTDOWN = 1,
    CTL_RECYCLE = 2,
    CTL_REREAD_CONFIG = 3,
    CTL_DRAIN = 4,
    CTL_DRAINSTARTD = 5,
    CTL_DRAINSCHEDD = 6,
    CTL_DRAINCLASS = 7,
    CTL_FLUSH = 8,
    CTL_PURGE = 9,
    CTL_SUSPEND = 10,
    CTL_RESUME = 11,
    CTL_RESUMESTARTD = 12,
    CTL_RESUMESCHEDD = 13,
    CTL_RESUMECLASS = 14,
    CTL_CAPTURE = 15,
    CTL_VERSION = 16,
    CTL_PURGESCHEDD = 17,
    CTL_BOOTDRAINED = 18,
    CTL_DUMPLOGS = 19,
    CTL_CKCONFIG = 20,
    CTL_RMSHM = 21,
    CTL_DUMPLOCKS = 22,
};

// The parameter record of a control request (ControlCmd): the requesting
// user's name and uid, the control code and, for the class drain and
// resume, the classes. The master passes it on whole to the startd for the
// class orders and the accounting capture. The name and uid are what the
// sender says; the master decides by the identity its connection proved.
class CtlParms : public CmdParms {
public:
    explicit CtlParms(CmdType kind = CMD_FROM_USER) : CmdParms(kind), class_list(0, 5) {}

    int getUid() const { return uid; }
    void setUid(int u) { uid = u; }
    int getType() const { return type; }
    void setType(int t) { type = t; }
    Vector<string>& getClassList() { return class_list; }

    // Fills the code and the word list from the keyword argv[index] and the
    // words after it (cvctl's keywords: "start [drained]", "drain [schedd |
    // startd [classes | allclasses]]", "purge machines", ...). 0 when the
    // request is filled; -1 purge without machines, -2 a keyword (or a word
    // after it) that is not valid, -3 capture without an event name, -4 a
    // dumplogs word other than buffer and locks.
    int setCtlParms(int argc, char** argv, int index);

    CV_Type sub_type() const override { return CV_CtlParmsType; }
    const char* type_name() const override { return "CtlParms"; }
    // The stream form: the name, the uid, the control code and the class
    // list (a string array).
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

private:
    int uid = -1;
    int type = CTL_BOOT;
    Vector<string> class_list;
};

#endif
