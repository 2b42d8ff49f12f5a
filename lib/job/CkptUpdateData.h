#ifndef CV_JOB_CKPTUPDATEDATA_H
#define CV_JOB_CKPTUPDATEDATA_H

#include <ctime>

#include "sdo/Context.h"
#include "util/string.h"

class Step;

// The checkpoint update a checkpoint transaction (CkptUpdateCmd) carries:
// what happened to a step's checkpoint, when it started and ended, the
// tool's return code and its error text. The daemons that take
// checkpoints refine what an update does; by default a failed checkpoint
// start is not handled (0) and a checkpoint request is granted (1).
class CkptUpdateData : public Context {
public:
    enum event_code {
        CKPT_REQUEST = 0,
        CKPT_START = 1,
        CKPT_END = 2,
        CKPT_STATUS = 3,
        CKPT_START_FAIL = 4,
        CKPT_REMOTE = 5,
    };

    CkptUpdateData() = default;
    explicit CkptUpdateData(event_code e) : event(e) {}

    CV_Type sub_type() const override { return CV_CkptUpdateType; }
    const char* type_name() const override { return "CkptUpdateData"; }
    // The stream form: the event, the step id, the start and end times, the
    // return code and the error text.
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // The event's display name ("CKPT_START", ...), "UNKNOWN" for a code
    // no event has.
    static const char* eventName(int event);
    const char* eventName() const { return eventName(event); }

    virtual int processCkptStartFail(Step*) { return 0; }
    virtual int requestCkpt(Step*) { return 1; }

    int event = CKPT_REQUEST;
    string stepId;
    time_t ckptStartTime = 0;
    time_t ckptEndTime = 0;
    int ckptReturnCode = 0;
    string ckptErrmsg;
};

#endif
