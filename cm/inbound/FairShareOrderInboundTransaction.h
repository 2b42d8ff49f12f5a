#ifndef CM_FAIRSHAREORDERINBOUNDTRANSACTION_H
#define CM_FAIRSHAREORDERINBOUNDTRANSACTION_H

#include "UserCommand.h"

class CvFairShareParms;

// The fair-share order of cvfs (FairShareOrderCmd 155), for administrators
// of a backfill cluster with fair share on: saves the central manager's
// table to a file, or resets the history of the whole cluster, optionally
// restoring it from a saved file. A reset or restore empties the table and
// sends every contributing schedd a reset order, and for a restore one of
// them the restored table to keep; the table is then rebuilt from what the
// schedds send. Answered with one integer: 0, or -6 (request not read),
// -38 (a contributing schedd is down), -39 (not the backfill scheduler),
// -40 (fair share off), -41 (no administrator), -42 (the file cannot be
// read), -43 (the file cannot be written).
class FairShareOrderInboundTransaction : public UserCommand {
public:
    static constexpr int kNotReceived = -6;
    static constexpr int kScheddsDown = -38;
    static constexpr int kNotSupported = -39;
    static constexpr int kNotEnabled = -40;
    static constexpr int kNoPermission = -41;
    static constexpr int kCannotRead = -42;
    static constexpr int kCannotWrite = -43;
    // The largest save file a restore reads.
    static constexpr long kMaxSaveFileBytes = 64L * 1024 * 1024;

    FairShareOrderInboundTransaction(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    ~FairShareOrderInboundTransaction() override;

    void do_command() override;

    CvFairShareParms* fair_share_request = nullptr;

private:
    int refusal();
    int save();
    int reset();
};

#endif
