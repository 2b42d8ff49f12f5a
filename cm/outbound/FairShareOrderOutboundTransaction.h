#ifndef CM_FAIRSHAREORDEROUTBOUNDTRANSACTION_H
#define CM_FAIRSHAREORDEROUTBOUNDTRANSACTION_H

#include <memory>

#include "config/OutboundTransAction.h"
#include "util/string.h"

class FairShareHashtable;

// A fair-share order to one schedd (FairShareOrderCmd 155): the order (1
// restore, 0 reset), then for a restore the table to keep, in the form the
// schedd's fair-share data (153) takes: its name, the record count and
// each record's name, type, index, CPU and Quazel usage and time stamp.
// The schedd answers with one integer. Tried at most retryMax + 1 times.
class FairShareOrderOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRestore = 1;
    static constexpr int kReset = 0;

    // `table` is shared by the orders that carry it (null for a reset).
    FairShareOrderOutboundTransaction(int order, std::shared_ptr<FairShareHashtable> table, const string& schedd);
    void do_command() override;
    int reInit(int attempts) override;
    int retryDelayAfter(int attempts, int queue_delay_ms) const override;

    int fair_share_order;
    std::shared_ptr<FairShareHashtable> restore_table;
    string schedd_name;
    int retryCount = 0;
    int retryMax = 3;

private:
    bool routeTable();
};

#endif
