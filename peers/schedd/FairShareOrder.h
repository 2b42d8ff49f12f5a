#ifndef CV_PEERS_SCHEDD_FAIRSHAREORDER_H
#define CV_PEERS_SCHEDD_FAIRSHAREORDER_H

#include <vector>

#include "config/OutboundTransAction.h"
#include "process/CommandTable.h"
#include "process/InboundTransAction.h"
#include "ScheddFairShare.h"

// The central manager's fair-share order (FairShareOrderCmd 155): an int, 1
// restore (then the table: its name, the record count and each record's
// name, type, index, CPU and Quazel usage and time stamp) or 0 reset.
// Answered 1 when carried out, 0 when refused (not from a daemon of the
// cluster, malformed). A restore is sent back to the central manager as
// the schedd's next fair-share data.
class FairShareOrderTransaction : public InboundTransAction {
public:
    // The most records one order may carry.
    static constexpr int kMaxRecords = 1 << 20;

    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;

private:
    bool readTable(std::vector<ScheddUsageRecord>& records);
};

// The schedd's fair-share data to the central manager
// (SendFairShareDataCmd 153): a table name, the count and the records, the
// history as it is when the transaction goes (ScheddFairShare::
// takeForSending); the central manager answers one int (its fair-share
// interval, -1 when the data was not taken).
class FairShareDataTransaction : public OutboundTransAction {
public:
    explicit FairShareDataTransaction(ScheddFairShare& history);
    void do_command() override;
    int reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }

private:
    ScheddFairShare& history_;
};

void enterFairShareOrder(CommandTable& table);

#endif
