#ifndef CM_SCHEDDREQUESTS_H
#define CM_SCHEDDREQUESTS_H

#include "InboundScheddTransAction.h"
#include "process/InboundTransAction.h"
#include "util/string.h"

class FairShareHashtable;
class cmStep;

// The Quazel control system's event that a block booted or failed to boot:
// the block name and the event. Taken only from this host.
class QzBlockEventListenerInboundTransaction : public InboundTransAction {
public:
    enum QZREvent_t { QZR_EVENT_BLOCK_ALLOCATED = 0, QZR_EVENT_BLOCK_DEALLOCATED = 1, QZR_EVENT_BLOCK_ALLOCATE_FAILED = 2 };
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    static void do_work(cmStep* step, AllCommands code);

    string _block_name;
    int _event = 0;
};

// A schedd's fair-share usage: the table name, then the table (an int N and
// N records: name, type, index, CPU seconds, Quazel seconds, time stamp).
// Answered with the fair-share interval (0 when fair share is off), -1 when
// the table did not decode whole; only a whole table is merged.
class SendFairShareDataInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    ~SendFairShareDataInboundTransaction() override;
    void do_command() override;

    // Records one table may carry.
    static constexpr int kMaxRecords = 1000000;

    string schedd_machine_name;
    FairShareHashtable* dataFromSchedd = nullptr;

private:
    bool readTable();
};

// A schedd moves a job's spool to another schedd: job id, previous schedd
// host, new schedd host. Answers 1 moved, 2 no such job, 3 no new schedd, 4
// the previous schedd is not fenced, 5 the new schedd is fenced.
class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;

private:
    int move(const string& job_id, cmMachine* to);
};

// The reservation synchronisation a schedd older than version 133 starts:
// its reservations up to an end marker, answered with the central
// manager's (none yet) and -1, then one int from the schedd.
class ReservationSyncInboundTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

#endif
