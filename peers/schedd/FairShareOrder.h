#ifndef CV_PEERS_SCHEDD_FAIRSHAREORDER_H
#define CV_PEERS_SCHEDD_FAIRSHAREORDER_H

#include <mutex>
#include <string>
#include <vector>

#include "config/OutboundTransAction.h"
#include "process/CommandTable.h"
#include "process/InboundTransAction.h"

// One fair-share usage record as the schedd keeps and sends it.
struct ScheddUsageRecord {
    std::string name;
    int type = 0;   // 0 user, 1 group
    int index = -1;
    double cpu = 0, qzu = 0;
    long stamp = 0;
};

// The schedd's fair-share history. This schedd charges no usage of its own
// yet: the history is only what a restore order gave it, which it reports
// back with its fair-share data (SendFairShareDataCmd 153) so that the
// central manager's table is rebuilt from it; a reset empties it.
class ScheddFairShare {
public:
    void keep(std::vector<ScheddUsageRecord> records);
    void clear();
    std::vector<ScheddUsageRecord> records();

private:
    std::mutex mtx_;
    std::vector<ScheddUsageRecord> records_;
};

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
// (SendFairShareDataCmd 153): a table name, the count and the records; the
// central manager answers one int (its fair-share interval, -1 when the
// data was not taken).
class FairShareDataTransaction : public OutboundTransAction {
public:
    explicit FairShareDataTransaction(std::vector<ScheddUsageRecord> records);
    void do_command() override;
    int reInit(int attempts) override { return attempts < 3 ? RETRY : DEQUEUE; }

private:
    std::vector<ScheddUsageRecord> records_;
};

void enterFairShareOrder(CommandTable& table);

#endif
