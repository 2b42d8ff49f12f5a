#ifndef CV_PEERS_SCHEDD_SCHEDDRECORDTRANSACTION_H
#define CV_PEERS_SCHEDD_SCHEDDRECORDTRANSACTION_H

#include <vector>

#include "config/OutboundTransAction.h"

// The schedd's record for the central manager's collector port: its
// machine (a CvMachine in element form) in a counted buffer
// (ScheddInfoTransaction, 19). The central manager may answer one int (its
// fair-share interval), which is read when it comes. A record that cannot
// be delivered is dropped: the next follows at the interval. The record
// carries the schedd's state (Schedd::reportedState).
class ScheddRecordTransaction : public OutboundTransAction {
public:
    explicit ScheddRecordTransaction(int schedd_state);
    void do_command() override;
    int reInit(int) override { return DEQUEUE; }

private:
    std::vector<unsigned char> record_;
};

#endif
