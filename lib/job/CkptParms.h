#ifndef CV_JOB_CKPTPARMS_H
#define CV_JOB_CKPTPARMS_H

#include "job/CmdParms.h"
#include "job/Credential.h"
#include "job/CvLimit.h"

// What a checkpoint is to do with its step afterwards, or an abort of the
// checkpoint that runs.
enum CkptType_t {
    CKPT_NONE = 0,
    CKPT_AND_CONTINUE = 1,
    CKPT_AND_TERMINATE = 2,
    CKPT_AND_HOLD = 3,
    CKPT_AND_VACATE = 4,
    CKPT_AND_FLUSH = 5,
    CKPT_ABORT = 6,
};

// The record of a checkpoint order (CkptOrderCmd): the step, the host of
// the startd that asks, the kind of checkpoint, the step's job id in the
// checkpoint product and its checkpoint directory, the host of the job's
// schedd, the checkpoint time limit and the job user's credential.
class CkptParms : public CmdParms {
public:
    explicit CkptParms(CmdType kind = CMD_FROM_STARTD) : CmdParms(kind) {}

    CV_Type sub_type() const override { return CV_CkptParmsType; }
    const char* type_name() const override { return "CkptParms"; }
    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    string stepId;
    string requestingMachine;
    int ckptType = CKPT_AND_CONTINUE;
    string yarroJobID;
    string ckptDir;
    string scheddHost;
    // With CKPT_ABORT: the abort is due to the soft checkpoint time limit.
    int softLimitExceeded = 0;
    CvLimit ckptTimeLimit{CvLimit::LIMIT_CKPT_TIME};
    Credential credential;
    // A credential arrived with the record.
    bool hasCredential = false;
};

#endif
