/*
 * Holds the constant table that leads from a command code to a printable name, a transaction class
 * name and the driver that runs it, and gives two ways into it. inbound_commands hands out the
 * whole table with its length, and inbound_command finds the single row for a code. The code is
 * the key, not the name: ScheddInfoTransaction and ScheddInfoCmd are both named ScheddInfo yet run
 * different drivers, while QueryJobsCmd and QueryJobScheddCmd run the same one. Nothing here
 * writes to the table, so lookups from several threads do not disturb each other.
 */
#include "InboundCommands.h"

#include "JobNewCommand.h"
#include "QueryJobs.h"
#include "RecurringJobArrivedCommand.h"
#include "ScheddInfoCommand.h"
#include "ScheddInfoInboundTransaction.h"
#include "ScheddResetCommand.h"
#include "ScheddShutdownCommand.h"
#include "StepLimitInboundTransaction.h"
#include "fwork/CommandTable.h"

namespace {

// Drivers are entered here as each transaction class is built.
const InboundCommand kCommands[] = {
    {JobNewCmd, "JobNew", "JobNewCommand", CommandDriver<JobNewCommand>::run},
    {JobRemovedCmd, "JobRemoved", "JobRemovedCommand", nullptr},
    {JobStartedCmd, "JobStarted", "JobStartedCommand", nullptr},
    {JobCompletedCmd, "JobCompleted", "JobCompletedCommand", nullptr},
    {JobRejectedCmd, "JobRejected", "JobRejectedCommand", nullptr},
    {JobVacatedCmd, "JobVacated", "JobVacatedCommand", nullptr},
    {QueryClustersCmd, "QueryClusters", "QueryClusters", nullptr},
    {ScheddInfoTransaction, "ScheddInfo", "ScheddInfoInboundTransaction", CommandDriver<ScheddInfoInboundTransaction>::run},
    {CleanMachCmd, "CleanMachCmd", "CleanMachCommand", nullptr},
    {ScheddResetCmd, "ScheddReset", "ScheddResetCommand", CommandDriver<ScheddResetCommand>::run},
    {ScheddInfoCmd, "ScheddInfo", "ScheddInfoCommand", CommandDriver<ScheddInfoCommand>::run},
    {ScheddShutdownCmd, "ScheddShutdown", "ScheddShutdownCommand", CommandDriver<ScheddShutdownCommand>::run},
    {QueryJobsCmd, "QueryJobs", "QueryJobs", CommandDriver<QueryJobs>::run},
    {QueryMachinesCmd, "QueryMachines", "QueryMachines", nullptr},
    {JobModifyCmd, "ModifyJob", "ModifyJobInboundTransaction", nullptr},
    {PrioCmd, "Prio", "PrioCommand", nullptr},
    {RemoveCmd, "Remove", "RemoveCommand", nullptr},
    {HoldCmd, "Hold", "HoldCommand", nullptr},
    {OrderUserCmd, "OrderUser", "OrderUserCommand", nullptr},
    {OrderJobCmd, "OrderJob", "OrderJobCommand", nullptr},
    {DrainCmd, "Drain", "DrainInboundTransaction", nullptr},
    {ResumeCmd, "Resume", "ResumeInboundTransaction", nullptr},
    {FlushCmd, "Flush", "FlushInboundTransaction", nullptr},
    {DaemonInfoCmd, "DaemonInfo", "DaemonInfoInboundTransaction", nullptr},
    {StartCmd, "Start", "StartCommand", nullptr},
    {DrainClassCmd, "DrainClass", "DrainClassInboundTransaction", nullptr},
    {ResumeClassCmd, "ResumeClass", "ResumeClassInboundTransaction", nullptr},
    {StepLimitCmd, "StepLimitCmd", "StepLimitInboundTransaction", CommandDriver<StepLimitInboundTransaction>::run},
    {CkptUpdateCmd, "CkptUpdate", "CmCkptUpdateInboundTransaction", nullptr},
    {JobPreemptCmd, "PreemptJob", "PreemptJobInboundTransaction", nullptr},
    {JobPreemptedCmd, "PreemptedJob", "JobPreemptedInboundTransaction", nullptr},
    {JobResumedCmd, "ResumedJob", "JobResumedInboundTransaction", nullptr},
    {JobStartingCmd, "StartingJob", "JobStartingInboundTransaction", nullptr},
    {QueryClassesCmd, "QueryClasses", "QueryClassesInboundTransaction", nullptr},
    {MakeReservationCmd, "MakeReservation", "MakeReservationInboundTransaction", nullptr},
    {ChangeReservationCmd, "ChangeReservation", "ChangeReservationInboundTransaction", nullptr},
    {RemoveReservationCmd, "RemoveReservation", "RemoveReservationInboundTransaction", nullptr},
    {JobBindCmd, "JobBind", "JobBindInboundTransaction", nullptr},
    {QueryReservationsCmd, "QueryReservations", "QueryReservationsInboundTransaction", nullptr},
    {ReservationSyncCmd, "ReservationSync", "ReservationSyncInboundTransaction", nullptr},
    {RunSchedulerCmd, "RunScheduler", "RunSchedulerInboundTransaction", nullptr},
    {MoveJobCmd, "MoveJob", "MoveJobInboundTransaction", nullptr},
    {QueryJobScheddCmd, "QueryJobSchedd", "QueryJobs", CommandDriver<QueryJobs>::run},
    {QueryQzCmd, "QueryQuazel", "QueryQuazel", nullptr},
    {SendFairShareDataCmd, "sendFairShareData", "SendFairShareDataInboundTransaction", nullptr},
    {QueryFairShareCmd, "QueryFairShare", "QueryFairShareInboundTransaction", nullptr},
    {FairShareOrderCmd, "FairShareOrder", "FairShareOrderInboundTransaction", nullptr},
    {MoveSpoolJobsCmd, "MoveSpoolJobs", "MoveSpoolJobsInboundTransaction", nullptr},
    {SendDaemonsRunsHereCmd, "SendDaemonsRunsHere", "SendCMDaemonsRunsHereInboundTransaction", nullptr},
    {RecurringJobArrivedCmd, "RecurringJobArrived", "RecurringJobArrivedCommand", CommandDriver<RecurringJobArrivedCommand>::run},
    {MetaCmd, "MetaCmd", "MetaInboundTransaction", nullptr},
    {RemoteJobRejectedCmd, "RemoteJobRejected", "JobRejectedCommand", nullptr},
    {RemoteJobStartedCmd, "RemoteJobStarted", "JobStartedCommand", nullptr},
    {RemoteJobRemovedCmd, "RemoteJobRemoved", "JobRemovedCommand", nullptr},
    {RemoteJobVacatedCmd, "RemoteJobVacated", "JobVacatedCommand", nullptr},
    {RemoteJobCompletedCmd, "RemoteJobCompleted", "JobCompletedCommand", nullptr},
    {RemoteJobStartingCmd, "RemoteStartingJob", "JobStartingInboundTransaction", nullptr},
    {RemoteScheddResetCmd, "RemoteScheddReset", "ScheddResetCommand", CommandDriver<ScheddResetCommand>::run},
    {DistributeFailCmd, "DistributeFailCmd", "DistributeFailInboundTransaction", nullptr},
    {PollingLocalCMCmd, "PollingLocalCMCmd", "PollingLocalCMInboundTransaction", nullptr},
    {LocalCMResetCmd, "LocalCMResetCmd", "LocalCMResetInboundTransaction", nullptr},
    {LocalCMShutdownCmd, "LocalCMShutdownCmd", "LocalCMShutdownInboundTransaction", nullptr},
    {SendHeartbeatStatusCmd, "SendHeartbeatStatus", "HeartbeatStatusInboundTransaction", nullptr},
    {ForwardStartdInfoTransaction, "ForwardStartdInfo", "ForwardStartdInfoInboundTransaction", nullptr},
    {QueryMachineGroupCmd, "QueryMachineGroup", "QueryMachineGroup", nullptr},
    {QueryJobQueueSummaryCmd, "QueryJobQueueSummary", "QueryJobQueueSummary", nullptr},
    {MigrateOrderCmd, "MigrateOrder", "CmMigrateOrderInboundTransaction", nullptr},
    {MigrateUpdateCmd, "MigrateUpdate", "CmMigrateUpdateInboundTransaction", nullptr},
    {QzEventListenerCmd, "QzEventListenerCmd", "QzBlockEventListenerInboundTransaction", nullptr},
    {SendEnergyAwareInfoTransaction, "SendEnergyAwareInfo", "SendEnergyAwareInfoInboundTransaction", nullptr},
    {QzClearDrainedCmd, "QzClearDrained", "QzClearDrainedCommand", nullptr},
};

// Worked out from the array itself at compile time, so a row added to or taken from the table
// changes the count with it and no number has to be kept by hand. The cast gives the int that the
// count argument of inbound_commands takes.
constexpr int kCount = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);

}  // namespace

// Answers the first row and stores the number of rows in count, which is written without a test
// and so must not be null. Valid indexes run from 0 to the count less one; no end marker follows
// the last row. A row may have a null driver, so whoever walks the table has to test that field
// before calling through it.
const InboundCommand* inbound_commands(int* count) {
    *count = kCount;
    // The array has static storage: the pointer stays valid for the life of the process and the
    // caller must not free it.
    return kCommands;
}

// Walks the rows in table order and answers the first whose code matches, so if a code were
// entered twice the later row would never be found this way. The cost grows with the length of the
// table. The answer points into the table itself, not to a copy, and belongs to the table.
const InboundCommand* inbound_command(int code) {
    for (const InboundCommand& row : kCommands)
        if (row.code == code) return &row;
    // An unknown code gives null. That differs from a known code without a driver, which gives a
    // row whose driver is null, so a caller that wants to run the command has two tests to make.
    return nullptr;
}
