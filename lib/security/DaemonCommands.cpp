/*
 * Answers whether a command code is reserved for daemons. The table is the single source: on first
 * use it is turned into an array of flags indexed by code, and each later question is one range
 * check and one lookup. daemon_only_commands hands out the same table, so a change to the table
 * reaches both functions.
 */
#include "security/DaemonCommands.h"

#include <array>

namespace {

// A code missing here is open to ordinary users: PeerAuthoriser::may_send then asks only that the
// peer be authenticated. The order does not matter to the lookup.
constexpr AllCommands DAEMON_ONLY[] = {
    // job-state reports and job arrivals from schedds, startds and starters
    JobNewCmd, JobRemovedCmd, JobStartedCmd, JobCompletedCmd, JobRejectedCmd, JobVacatedCmd, JobStatusCmd,
    JobNotRunCmd, StarterFailureCmd, CkptUpdateCmd, JobPreemptedCmd, JobResumedCmd, JobStartingCmd,
    UserTasksTerminatedTx, TaskInstancePidsUpdateCmd, ReservationSyncCmd, SendFairShareDataCmd,
    MoveSpoolJobsCmd, RecurringJobArrivedCmd, RemoteJobRejectedCmd, RemoteJobStartedCmd, RemoteJobRemovedCmd,
    RemoteJobVacatedCmd, RemoteJobCompletedCmd, RemoteJobStartingCmd, JobIdleCmd, CkptStartingJobCmd,
    CkptCompleteJobCmd, MigrateUpdateCmd, MigrateStartingJobCmd, MigrateCompleteJobCmd,
    // machine state
    MachFailureCmd, ScheddInfoTransaction, StartdInfoTransaction, ScheddResetCmd, ScheddInfoCmd,
    ScheddShutdownCmd, HeartbeatCmd, SwitchTableFailureCmd, SendAllAdapters, SendDaemonsRunsHereCmd,
    RemoteScheddResetCmd, AdapterHeartbeatCmd, AdapterStatusCmd, SendHeartbeatStatusCmd, RegmgrInfoTransaction,
    DynamicMachineInfoCmd, MachineAdapterInfoCmd, ForwardStartdInfoTransaction, QzEventListenerCmd,
    QzBlockInitializedCmd, QzBlockInitFailedCmd, SendEnergyAwareInfoTransaction,
    // orders to daemons
    JobStartCmd, JobFlagsCmd, JobPrioCmd, SendAllJobsCmd, StepLimitCmd, LocalResourcesTx, ScaleAcrossDispatchTx,
    SendAllReservationsCmd, JobTerminateCmd, RemoveMovedJobCmd, LocalJobStartCmd, MigrateOrderCmd, CkptOrderCmd,
    MigrateStartCmd,
    // failover notices between central managers, resource and region managers
    CMtimeoutCmd, CMnotifyCmd, CMheartbeatCmd, CMrequestCmd, CMretiringCmd, RegMgrNotifyCmd, RESDtimeoutCmd,
    RESDnotifyCmd, RESDheartbeatCmd, RESDrequestCmd, RESDretiringCmd, RegMgrTimeoutCmd, RegMgrHeartbeatCmd,
    RegMgrRequestCmd, RegMgrRetiringCmd,
    // between the central managers of a multicluster
    MetaCmd, DistributeFailCmd, PollingLocalCMCmd, LocalCMResetCmd, LocalCMShutdownCmd, ClusterFailureCmd,
    // configuration service
    RawCfgCmd, CvConfigCmd, ConfigStateCmd, DeregisterHostCmd,
};

// One flag per code, built once from the table.
const std::array<bool, CV_COMMAND_COUNT>& daemon_only_flags() {
    // A static local is initialised once even when several threads arrive together. Each listed
    // code must be below CV_COMMAND_COUNT, since it indexes the array unchecked.
    static const std::array<bool, CV_COMMAND_COUNT> flags = [] {
        std::array<bool, CV_COMMAND_COUNT> f{};
        for (AllCommands code : DAEMON_ONLY) f[code] = true;
        return f;
    }();
    return flags;
}

}  // namespace

bool is_daemon_only_command(unsigned int code) {
    // The range check comes first because it guards the array index. A code of CV_COMMAND_COUNT or
    // above answers false, so false does not prove that the code is a known command.
    return code < static_cast<unsigned int>(CV_COMMAND_COUNT) && daemon_only_flags()[code];
}

const AllCommands* daemon_only_commands(size_t& count) {
    count = sizeof DAEMON_ONLY / sizeof DAEMON_ONLY[0];
    return DAEMON_ONLY;
}
