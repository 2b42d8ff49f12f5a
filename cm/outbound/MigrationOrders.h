#ifndef CM_MIGRATIONORDERS_H
#define CM_MIGRATIONORDERS_H

#include "OutboundStepTransAction.h"
#include "RetryBackoff.h"
#include "job/MigrateUpdateData.h"
#include "util/string.h"

class cmStep;

// Tells the step's schedd to start the migration the cycle booked: the step
// id, then the step with its migration machines. The step is encoded under
// its lock and written with no lock held. A refusal, or an order given up,
// gives the migration back.
class CmMigrateStartOutboundTransaction : public OutboundStepTransAction {
public:
    explicit CmMigrateStartOutboundTransaction(cmStep* step);
    void do_command() override;
    int reInit(int attempts) override;

private:
    void giveMigrationBack(const char* why, int ack);
};

// A migration update the central manager makes itself: the failed end of a
// migration it could not start, with its message. It keeps a copy of the
// record, not the step.
class MigrateUpdateOutboundTransaction : public OutboundTransAction {
public:
    // Deliveries tried again after the first.
    static constexpr int kRetryLimit = 3;

    explicit MigrateUpdateOutboundTransaction(const MigrateUpdateData& data);
    void do_command() override;
    int reInit(int attempts) override;
    int retryDelayAfter(int attempts, int queue_delay_ms) const override {
        return order_retry_delay(attempts, queue_delay_ms);
    }

    MigrateUpdateData record;
};

#endif
