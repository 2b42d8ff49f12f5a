#include "InboundCommands.h"

#include "process/CommandTable.h"
#include "inbound/CkptUpdateInboundTransaction.h"
#include "inbound/MigrateOrderInboundTransaction.h"
#include "inbound/MigrateUpdateInboundTransaction.h"
#include "inbound/FairShareOrderInboundTransaction.h"
#include "inbound/HeartbeatStatus.h"
#include "inbound/HoldCommand.h"
#include "inbound/JobNewCommand.h"
#include "inbound/JobStateReports.h"
#include "inbound/MachineRequests.h"
#include "inbound/ModifyJobInboundTransaction.h"
#include "inbound/MoveJobInboundTransaction.h"
#include "inbound/OrderJobCommand.h"
#include "inbound/OrderUserCommand.h"
#include "inbound/PreemptJobInboundTransaction.h"
#include "inbound/PrioCommand.h"
#include "inbound/RecurringJobArrivedCommand.h"
#include "inbound/RemoveCommand.h"
#include "inbound/RunSchedulerInboundTransaction.h"
#include "inbound/ScheddInfoCommand.h"
#include "inbound/ScheddInfoInboundTransaction.h"
#include "inbound/ScheddRequests.h"
#include "inbound/ScheddResetCommand.h"
#include "inbound/ScheddShutdownCommand.h"
#include "inbound/SendCMDaemonsRunsHereInboundTransaction.h"
#include "inbound/StartCommand.h"
#include "inbound/StepLimitInboundTransaction.h"
#include "queries/QueryClasses.h"
#include "queries/QueryClusters.h"
#include "queries/QueryJobQueueSummary.h"
#include "queries/QueryFairShare.h"
#include "queries/QueryJobs.h"
#include "queries/QueryMachineGroup.h"
#include "queries/QueryMachines.h"
#include "queries/QueryQuazel.h"

namespace {

// Drivers are entered here as each transaction class is built.
const InboundCommand kCommands[] = {
    {JobNewCmd, "JobNew", "JobNewCommand", CommandDriver<JobNewCommand>::run},
    {JobRemovedCmd, "JobRemoved", "JobRemovedCommand", CommandDriver<JobRemovedCommand>::run},
    {JobStartedCmd, "JobStarted", "JobStartedCommand", CommandDriver<JobStartedCommand>::run},
    {JobCompletedCmd, "JobCompleted", "JobCompletedCommand", CommandDriver<JobCompletedCommand>::run},
    {JobRejectedCmd, "JobRejected", "JobRejectedCommand", CommandDriver<JobRejectedCommand>::run},
    {JobVacatedCmd, "JobVacated", "JobVacatedCommand", CommandDriver<JobVacatedCommand>::run},
    {QueryClustersCmd, "QueryClusters", "QueryClusters", CommandDriver<QueryClusters>::run},
    {ScheddInfoTransaction, "ScheddInfo", "ScheddInfoInboundTransaction",
     CommandDriver<ScheddInfoInboundTransaction>::run},
    {CleanMachCmd, "CleanMachCmd", "CleanMachCommand", CommandDriver<CleanMachCommand>::run},
    {ScheddResetCmd, "ScheddReset", "ScheddResetCommand", CommandDriver<ScheddResetCommand>::run},
    {ScheddInfoCmd, "ScheddInfo", "ScheddInfoCommand", CommandDriver<ScheddInfoCommand>::run},
    {ScheddShutdownCmd, "ScheddShutdown", "ScheddShutdownCommand", CommandDriver<ScheddShutdownCommand>::run},
    {QueryJobsCmd, "QueryJobs", "QueryJobs", CommandDriver<QueryJobs>::run},
    {QueryMachinesCmd, "QueryMachines", "QueryMachines", CommandDriver<QueryMachines>::run},
    {JobModifyCmd, "ModifyJob", "ModifyJobInboundTransaction", CommandDriver<ModifyJobInboundTransaction>::run},
    {PrioCmd, "Prio", "PrioCommand", CommandDriver<PrioCommand>::run},
    {RemoveCmd, "Remove", "RemoveCommand", CommandDriver<RemoveCommand>::run},
    {HoldCmd, "Hold", "HoldCommand", CommandDriver<HoldCommand>::run},
    {OrderUserCmd, "OrderUser", "OrderUserCommand", CommandDriver<OrderUserCommand>::run},
    {OrderJobCmd, "OrderJob", "OrderJobCommand", CommandDriver<OrderJobCommand>::run},
    {DrainCmd, "Drain", "DrainInboundTransaction", CommandDriver<DrainInboundTransaction>::run},
    {ResumeCmd, "Resume", "ResumeInboundTransaction", CommandDriver<ResumeInboundTransaction>::run},
    {FlushCmd, "Flush", "FlushInboundTransaction", CommandDriver<FlushInboundTransaction>::run},
    {DaemonInfoCmd, "DaemonInfo", "DaemonInfoInboundTransaction", CommandDriver<DaemonInfoInboundTransaction>::run},
    {StartCmd, "Start", "StartCommand", CommandDriver<StartCommand>::run},
    {DrainClassCmd, "DrainClass", "DrainClassInboundTransaction", CommandDriver<DrainClassInboundTransaction>::run},
    {ResumeClassCmd, "ResumeClass", "ResumeClassInboundTransaction", CommandDriver<ResumeClassInboundTransaction>::run},
    {StepLimitCmd, "StepLimitCmd", "StepLimitInboundTransaction", CommandDriver<StepLimitInboundTransaction>::run},
    {CkptUpdateCmd, "CkptUpdate", "CmCkptUpdateInboundTransaction",
     CommandDriver<CmCkptUpdateInboundTransaction>::run},
    {JobPreemptCmd, "PreemptJob", "PreemptJobInboundTransaction", CommandDriver<PreemptJobInboundTransaction>::run},
    {JobPreemptedCmd, "PreemptedJob", "JobPreemptedInboundTransaction", CommandDriver<JobPreemptedInboundTransaction>::run},
    {JobResumedCmd, "ResumedJob", "JobResumedInboundTransaction", CommandDriver<JobResumedInboundTransaction>::run},
    {JobStartingCmd, "StartingJob", "JobStartingInboundTransaction", CommandDriver<JobStartingInboundTransaction>::run},
    {QueryClassesCmd, "QueryClasses", "QueryClassesInboundTransaction",
     CommandDriver<QueryClassesInboundTransaction>::run},
    {MakeReservationCmd, "MakeReservation", "MakeReservationInboundTransaction", nullptr},
    {ChangeReservationCmd, "ChangeReservation", "ChangeReservationInboundTransaction", nullptr},
    {RemoveReservationCmd, "RemoveReservation", "RemoveReservationInboundTransaction", nullptr},
    {JobBindCmd, "JobBind", "JobBindInboundTransaction", nullptr},
    {QueryReservationsCmd, "QueryReservations", "QueryReservationsInboundTransaction", nullptr},
    {ReservationSyncCmd, "ReservationSync", "ReservationSyncInboundTransaction",
     CommandDriver<ReservationSyncInboundTransaction>::run},
    {RunSchedulerCmd, "RunScheduler", "RunSchedulerInboundTransaction",
     CommandDriver<RunSchedulerInboundTransaction>::run},
    {MoveJobCmd, "MoveJob", "MoveJobInboundTransaction", CommandDriver<MoveJobInboundTransaction>::run},
    {QueryJobScheddCmd, "QueryJobSchedd", "QueryJobs", CommandDriver<QueryJobs>::run},
    {QueryQzCmd, "QueryQuazel", "QueryQuazel", CommandDriver<QueryQuazel>::run},
    {SendFairShareDataCmd, "sendFairShareData", "SendFairShareDataInboundTransaction",
     CommandDriver<SendFairShareDataInboundTransaction>::run},
    {QueryFairShareCmd, "QueryFairShare", "QueryFairShareInboundTransaction",
     CommandDriver<QueryFairShareInboundTransaction>::run},
    {FairShareOrderCmd, "FairShareOrder", "FairShareOrderInboundTransaction",
     CommandDriver<FairShareOrderInboundTransaction>::run},
    {MoveSpoolJobsCmd, "MoveSpoolJobs", "MoveSpoolJobsInboundTransaction",
     CommandDriver<MoveSpoolJobsInboundTransaction>::run},
    {SendDaemonsRunsHereCmd, "SendDaemonsRunsHere", "SendCMDaemonsRunsHereInboundTransaction",
     CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run},
    {RecurringJobArrivedCmd, "RecurringJobArrived", "RecurringJobArrivedCommand",
     CommandDriver<RecurringJobArrivedCommand>::run},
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
    {SendHeartbeatStatusCmd, "SendHeartbeatStatus", "HeartbeatStatusInboundTransaction",
     CommandDriver<HeartbeatStatusInboundTransaction>::run},
    {ForwardStartdInfoTransaction, "ForwardStartdInfo", "ForwardStartdInfoInboundTransaction",
     CommandDriver<ForwardStartdInfoInboundTransaction>::run},
    {QueryMachineGroupCmd, "QueryMachineGroup", "QueryMachineGroup", CommandDriver<QueryMachineGroup>::run},
    {QueryJobQueueSummaryCmd, "QueryJobQueueSummary", "QueryJobQueueSummary", CommandDriver<QueryJobQueueSummary>::run},
    {MigrateOrderCmd, "MigrateOrder", "CmMigrateOrderInboundTransaction",
     CommandDriver<CmMigrateOrderInboundTransaction>::run},
    {MigrateUpdateCmd, "MigrateUpdate", "CmMigrateUpdateInboundTransaction",
     CommandDriver<CmMigrateUpdateInboundTransaction>::run},
    {QzEventListenerCmd, "QzEventListenerCmd", "QzBlockEventListenerInboundTransaction",
     CommandDriver<QzBlockEventListenerInboundTransaction>::run},
    {SendEnergyAwareInfoTransaction, "SendEnergyAwareInfo", "SendEnergyAwareInfoInboundTransaction", nullptr},
    {QzClearDrainedCmd, "QzClearDrained", "QzClearDrainedCommand", CommandDriver<QzClearDrainedCommand>::run},
};

constexpr int kCount = static_cast<int>(sizeof kCommands / sizeof kCommands[0]);

}  // namespace

const InboundCommand* inbound_commands(int* count) {
    *count = kCount;
    return kCommands;
}

const InboundCommand* inbound_command(int code) {
    for (const InboundCommand& row : kCommands)
        if (row.code == code) return &row;
    return nullptr;
}
