#ifndef CV_SDO_CVFIELDIDS_H
#define CV_SDO_CVFIELDIDS_H

#include "util/string.h"

// Field identifiers of the self-describing objects: on the wire each field of
// a context travels behind its identifier. Every class owns a range of its
// own, bounded by an ORIGIN and a MAX identifier that name no field.
//
// Add identifiers by adding lines to CV_SPECIFICATION_LIST; the enumerator's
// name is also its display name (specification_name).
//
// CV_VarEndOfContext follows the last field of a context on the wire; it is
// never a field.
#define CV_SPECIFICATION_LIST(X)             \
    X(CV_VarEndOfContext, 0)                 \
    X(CV_VarContextListORIGIN, 5000)         \
    X(CV_VarContextListItems, 5001)          \
    X(CV_VarContextListRefreshRoute, 5002)   \
    X(CV_VarContextListOwner, 5003)          \
    X(CV_VarContextListLocate, 5004)         \
    X(CV_VarContextListMAX, 5005)            \
    /* jobs, steps and their records */  \
    X(CV_VarCredORIGIN, 6000)            \
    X(CV_VarCredUname, 6001)             \
    X(CV_VarCredUid, 6002)               \
    X(CV_VarCredGid, 6003)               \
    X(CV_VarCredGname, 6004)             \
    X(CV_VarCredFlags, 6005)             \
    X(CV_VarCredMAX, 6006)               \
    X(CV_VarJobORIGIN, 22000)            \
    X(CV_VarJobNumber, 22001)            \
    X(CV_VarJobQDate, 22002)             \
    X(CV_VarJobSchedd, 22003)            \
    X(CV_VarJobName, 22004)              \
    X(CV_VarJobSubmitHost, 22005)        \
    X(CV_VarJobCompleted, 22006)         \
    X(CV_VarJobStepType, 22007)          \
    X(CV_VarJobSteps, 22009)             \
    X(CV_VarJobCredential, 22010)        \
    X(CV_VarJobCommandFile, 22011)       \
    X(CV_VarJobJobId, 22013)             \
    X(CV_VarJobMAX, 22014)               \
    X(CV_VarJobStepORIGIN, 23000)        \
    X(CV_VarJobStepName, 23001)          \
    X(CV_VarJobStepNumber, 23003)        \
    X(CV_VarJobStepStepVars, 23004)      \
    X(CV_VarJobStepExecutable, 23005)    \
    X(CV_VarJobStepArguments, 23006)     \
    X(CV_VarJobStepMAX, 23007)           \
    X(CV_VarStepORIGIN, 40000)           \
    X(CV_VarStepID, 40001)               \
    X(CV_VarStepMode, 40002)             \
    X(CV_VarStepDispatchTime, 40003)     \
    X(CV_VarStepState, 40006)            \
    X(CV_VarStepMessages, 40007)         \
    X(CV_VarStepFlags, 40010)            \
    X(CV_VarStepPrio, 40012)             \
    X(CV_VarStepDependency, 40034)       \
    X(CV_VarStepQueueSysPrio, 40048)     \
    X(CV_VarStepIsTopDog, 40107)         \
    X(CV_VarStepConsideredAt, 40108)     \
    X(CV_VarEstimatedStartTime, 40109)   \
    X(CV_VarStepQueueId, 40114)          \
    X(CV_VarStepQueueIndex, 40115)       \
    X(CV_VarStepYarroJobID, 40116)       \
    X(CV_VarStepNode, 40190)             \
    X(CV_VarStepStateEnteredTime, 40191) \
    X(CV_VarStepLastState, 40192)        \
    X(CV_VarStepHoldUntil, 40193)        \
    X(CV_VarStepRc, 40194)               \
    X(CV_VarStepCompleted, 40195)        \
    X(CV_VarStepJobKey, 40196)           \
    X(CV_VarStepUserHoldTime, 40197)     \
    X(CV_VarStepEligible, 40198)         \
    X(CV_VarStepPreemptingStepId, 40199) \
    X(CV_VarStepTaskGeometry, 40200)     \
    X(CV_VarStepSysprio, 40201)          \
    X(CV_VarStepClassSysprio, 40202)     \
    X(CV_VarStepGroupSysprio, 40203)     \
    X(CV_VarStepUserSysprio, 40204)      \
    X(CV_VarStepNodeUsage, 40205)        \
    X(CV_VarStepStartTime, 40206)        \
    X(CV_VarStepPreemptWaitList, 40078)  \
    X(CV_VarStepScaleAcrossClusterList, 40120) \
    X(CV_VarStepAssignedNodes, 40123)    \
    X(CV_VarStepAssignedTasks, 40124)    \
    X(CV_VarStepResourceReqs, 40189)     \
    X(CV_VarStepTrace, 40208)            \
    X(CV_VarStepPreemptable, 40209)      \
    X(CV_VarStepAdapterReqs, 40210)      \
    X(CV_VarStepRequestedReservationId, 40211) \
    X(CV_VarStepMAX, 40207)              \
    X(CV_VarStepVarsORIGIN, 42000)       \
    X(CV_VarStepVarsAccount, 42001)      \
    X(CV_VarStepVarsCheckpoint, 42002)   \
    X(CV_VarStepVarsJobClass, 42003)     \
    X(CV_VarStepVarsComment, 42004)      \
    X(CV_VarStepVarsEnvironment, 42005)  \
    X(CV_VarStepVarsErrorFile, 42006)    \
    X(CV_VarStepVarsInputFile, 42007)    \
    X(CV_VarStepVarsOutputFile, 42008)   \
    X(CV_VarStepVarsInitialDir, 42009)   \
    X(CV_VarStepVarsShell, 42010)        \
    X(CV_VarStepVarsGroup, 42011)        \
    X(CV_VarStepVarsHold, 42012)         \
    X(CV_VarStepVarsNotification, 42013) \
    X(CV_VarStepVarsNotifyUser, 42014)   \
    X(CV_VarStepVarsUserPriority, 42015) \
    X(CV_VarStepVarsImageSize, 42016)    \
    X(CV_VarStepVarsDisk, 42017)         \
    X(CV_VarStepVarsCkptDir, 42018)      \
    X(CV_VarStepVarsCkptFile, 42019)     \
    X(CV_VarStepVarsCkptInterval, 42020) \
    X(CV_VarStepVarsCkptExecuteDir, 42021)\
    X(CV_VarStepVarsCkptExecDirSrc, 42022)\
    X(CV_VarStepVarsLargePage, 42023)    \
    X(CV_VarStepVarsParallelPath, 42024) \
    X(CV_VarStepVarsStartDate, 42025)    \
    X(CV_VarStepVarsMachineOrder, 42026) \
    X(CV_VarStepVarsBlocking, 42027)     \
    X(CV_VarStepVarsBlockingKind, 42028) \
    X(CV_VarStepVarsSmtRequired, 42029)  \
    X(CV_VarStepVarsCoreLimit, 42030)    \
    X(CV_VarStepVarsCpuLimit, 42031)     \
    X(CV_VarStepVarsDataLimit, 42032)    \
    X(CV_VarStepVarsAsLimit, 42033)      \
    X(CV_VarStepVarsNprocLimit, 42034)   \
    X(CV_VarStepVarsMemlockLimit, 42035) \
    X(CV_VarStepVarsLocksLimit, 42036)   \
    X(CV_VarStepVarsNofileLimit, 42037)  \
    X(CV_VarStepVarsFileLimit, 42038)    \
    X(CV_VarStepVarsRssLimit, 42039)     \
    X(CV_VarStepVarsStackLimit, 42040)   \
    X(CV_VarStepVarsCkptTimeLimit, 42041)\
    X(CV_VarStepVarsStepCpuLimit, 42042) \
    X(CV_VarStepVarsWallClockLimit, 42043)\
    X(CV_VarStepVarsWallClockLimitSubmitted, 42044)\
    X(CV_VarStepVarsFlags, 42045)        \
    X(CV_VarStepVarsQzNodeConfiguration, 42046)\
    X(CV_VarStepVarsDstgDependency, 42047)\
    X(CV_VarStepVarsQzSize, 42061)       \
    X(CV_VarStepVarsQzRequirements, 42066)\
    X(CV_VarStepVarsClusterOption, 42073)\
    X(CV_VarStepVarsQzBlock, 42078)      \
    X(CV_VarStepVarsQz5DShape, 42079)    \
    X(CV_VarStepVarsMAX, 42080)          \
    X(CV_VarStepRunningOn, 40051)        \
    X(CV_VarAttributedListItems, 2001)   \
    X(CV_VarAttributedListRefreshRoute, 2002) \
    X(CV_VarAttributedListLocate, 2003)  \
    X(CV_VarStatusState, 55001)          \
    X(CV_VarStatusStateName, 55002)      \
    X(CV_VarCmdParmsName, 36001)         \
    X(CV_VarQueryParmsFlag, 37001)       \
    X(CV_VarQueryParmsDataFilter, 37002) \
    X(CV_VarQueryParmsClassList, 37003)  \
    X(CV_VarQueryParmsGroupList, 37004)  \
    X(CV_VarQueryParmsHostList, 37005)   \
    X(CV_VarQueryParmsJobList, 37006)    \
    X(CV_VarQueryParmsStepList, 37007)   \
    X(CV_VarQueryParmsUserList, 37008)   \
    X(CV_VarQueryParmsOptions, 37009)    \
    X(CV_VarQueryParmsEnumVector, 37010) \
    X(CV_VarQueryParmsProcList, 37011)   \
    X(CV_VarQueryParmsReservationList, 37012) \
    X(CV_VarQueryParmsBlockList, 37013)  \
    X(CV_VarQueryParmsMidplaneList, 37014) \
    X(CV_VarQueryParmsETagList, 37015)   \
    X(CV_VarHoldParmsType, 14001)        \
    X(CV_VarHoldParmsUserlist, 14002)    \
    X(CV_VarHoldParmsHostlist, 14003)    \
    X(CV_VarHoldParmsSteplist, 14004)    \
    X(CV_VarHoldParmsJoblist, 14005)     \
    X(CV_VarHoldParmsMessages, 14006)    \
    X(CV_VarHoldParmsCmdFlag, 14007)     \
    X(CV_VarCancelParmsUserlist, 15001)  \
    X(CV_VarCancelParmsHostlist, 15002)  \
    X(CV_VarCancelParmsSteplist, 15003)  \
    X(CV_VarCancelParmsJoblist, 15004)   \
    X(CV_VarCancelParmsMessages, 15005)  \
    X(CV_VarCancelParmsFlag, 15006)      \
    X(CV_VarPrioParmsType, 16001)        \
    X(CV_VarPrioParmsValue, 16002)       \
    X(CV_VarPrioParmsSteplist, 16003)    \
    X(CV_VarPrioParmsJoblist, 16004)     \
    X(CV_VarFavorjobParmsType, 16101)    \
    X(CV_VarFavorjobParmsSteplist, 16102) \
    X(CV_VarFavorjobParmsJoblist, 16103) \
    X(CV_VarFavoruserParmsType, 16201)   \
    X(CV_VarFavoruserParmsUserlist, 16202) \
    X(CV_VarMoveJobParmsJobId, 16301)    \
    X(CV_VarMoveJobParmsClusterName, 16302) \
    X(CV_VarModifyParmsOpList, 16401)    \
    X(CV_VarModifyParmsValue, 16402)     \
    X(CV_VarModifyParmsStepList, 16403)  \
    X(CV_VarStartParmsStepId, 16501)     \
    X(CV_VarStartParmsMachines, 16502)   \
    X(CV_VarStartParmsDevices, 16503)    \
    X(CV_VarStartParmsProtocols, 16504)  \
    X(CV_VarStartParmsSubsystems, 16505) \
    X(CV_VarStartParmsNetworkIds, 16506) \
    X(CV_VarStartParmsNetworkTypes, 16507) \
    X(CV_VarStartParmsWindowsPerInstance, 16508) \
    X(CV_VarStartParmsInstancesPerTask, 16509) \
    X(CV_VarStartParmsExclusive, 16510)  \
    X(CV_VarPreemptParmsStepId, 16601)   \
    X(CV_VarPreemptParmsType, 16602)     \
    X(CV_VarPreemptParmsMethod, 16603)   \
    X(CV_VarPreemptParmsUserlist, 16604) \
    X(CV_VarPreemptParmsHostlist, 16605) \
    X(CV_VarPreemptParmsJoblist, 16606)  \
    X(CV_VarPreemptParmsSteplist, 16607) \
    X(CV_VarFairShareParmsOperation, 16701) \
    X(CV_VarFairShareParmsSaveDir, 16702) \
    X(CV_VarFairShareParmsSaveFile, 16703) \
    X(CV_VarCtlParmsUid, 71001)          \
    X(CV_VarCtlParmsType, 71002)         \
    X(CV_VarCtlParmsClassList, 71003)    \
    X(CV_VarCkptParmsStepId, 72001)      \
    X(CV_VarCkptParmsRequestingMachine, 72002) \
    X(CV_VarCkptParmsType, 72003)        \
    X(CV_VarCkptParmsToolJobId, 72004)   \
    X(CV_VarCkptParmsDir, 72005)         \
    X(CV_VarCkptParmsScheddHost, 72006)  \
    X(CV_VarCkptParmsSoftLimitExceeded, 72007) \
    X(CV_VarCkptParmsTimeLimit, 72008)   \
    X(CV_VarCkptParmsCredential, 72009)  \
    X(CV_VarCkptUpdateEvent, 72101)      \
    X(CV_VarCkptUpdateStepId, 72102)     \
    X(CV_VarCkptUpdateStartTime, 72103)  \
    X(CV_VarCkptUpdateEndTime, 72104)    \
    X(CV_VarCkptUpdateReturnCode, 72105) \
    X(CV_VarCkptUpdateErrmsg, 72106)     \
    X(CV_VarNodeORIGIN, 70000)           \
    X(CV_VarNodeName, 70001)             \
    X(CV_VarNodeMinInstances, 70002)     \
    X(CV_VarNodeMaxInstances, 70003)     \
    X(CV_VarNodeRequirements, 70004)     \
    X(CV_VarNodePreferences, 70005)      \
    X(CV_VarNodeTask, 70006)             \
    X(CV_VarNodeHostListIndex, 70007)    \
    X(CV_VarNodeMAX, 70008)              \
    X(CV_VarNodeResourceReq, 70009)      \
    X(CV_VarNodeMachines, 70010)         \
    X(CV_VarTaskORIGIN, 70100)           \
    X(CV_VarTaskName, 70101)             \
    X(CV_VarTaskNumTasks, 70102)         \
    X(CV_VarTaskParallelType, 70103)     \
    X(CV_VarTaskResourceReq, 70104)      \
    X(CV_VarTaskDstgNode, 70105)         \
    X(CV_VarTaskMAX, 70106)              \
    X(CV_VarLimitORIGIN, 70200)          \
    X(CV_VarLimitResource, 70201)        \
    X(CV_VarLimitHard, 70202)            \
    X(CV_VarLimitSoft, 70203)            \
    X(CV_VarLimitMAX, 70204)             \
    X(CV_VarResourceReqORIGIN, 70300)    \
    X(CV_VarResourceReqName, 70301)      \
    X(CV_VarResourceReqAmount, 70302)    \
    X(CV_VarResourceReqFloating, 70303)  \
    X(CV_VarResourceReqMAX, 70304)       \
    X(CV_VarEnvRefORIGIN, 70400)         \
    X(CV_VarEnvRefIndex, 70401)          \
    X(CV_VarEnvRefEntry, 70402)          \
    X(CV_VarEnvRefMAX, 70403)            \
    X(CV_VarAdapterReqORIGIN, 70500)     \
    X(CV_VarAdapterReqName, 70501)       \
    X(CV_VarAdapterReqComm, 70502)       \
    X(CV_VarAdapterReqSubsystem, 70503)  \
    X(CV_VarAdapterReqSharing, 70504)    \
    X(CV_VarAdapterReqInstances, 70505)  \
    X(CV_VarAdapterReqCollectiveGroups, 70506) \
    X(CV_VarAdapterReqImmediateSendBuffers, 70507) \
    X(CV_VarAdapterReqImmedSendBuffSpec, 70508) \
    X(CV_VarAdapterReqCollGrpsSpec, 70509) \
    X(CV_VarAdapterReqEndPoints, 70510)  \
    X(CV_VarAdapterReqServiceClass, 70511) \
    X(CV_VarAdapterReqMAX, 70512)        \
    /* cluster configuration */              \
    X(CV_VarCvClusterORIGIN, 17000)          \
    X(CV_VarMachprioExpression, 17024)       \
    X(CV_VarSysprioExpression, 17042)        \
    X(CV_VarCvClusterMAX, 17100)             \
    /* machines */                           \
    X(CV_VarMachineORIGIN, 25000)            \
    X(CV_VarMachineName, 25001)              \
    X(CV_VarReservationList, 25002)          \
    X(CV_VarStepList, 25003)                 \
    X(CV_VarHeartbeatStatus, 25004)          \
    X(CV_VarMachineMaxJobsScheduled, 25005)  \
    X(CV_VarArchitecture, 25006)             \
    X(CV_VarMachineRealMemory, 25007)        \
    X(CV_VarMachineCpus, 25008)              \
    X(CV_VarAdapterList, 25010)              \
    X(CV_VarMachineProcessors, 25011)        \
    X(CV_VarSmtState, 25018)                 \
    X(CV_VarRSetSupportType, 25019)          \
    X(CV_VarConsumableCpusEnabled, 25020)    \
    X(CV_VarLargePageSize, 25021)            \
    X(CV_VarLargePageCount, 25022)           \
    X(CV_VarTotalRealMemory, 25023)          \
    X(CV_VarMachineLevel, 25024)             \
    X(CV_VarResourceEnforcement, 25025)      \
    X(CV_VarRunPolicy, 25026)                \
    X(CV_VarCustomMetric, 25012)             \
    X(CV_VarDisk, 25014)                     \
    X(CV_VarFeatureList, 25016)              \
    X(CV_VarKeyboardIdle, 25029)             \
    X(CV_VarLoadAverage, 25031)              \
    X(CV_VarMachineTmp, 25037)               \
    X(CV_VarMasterNodeExclusive, 25041)      \
    X(CV_VarOpSys, 25054)                    \
    X(CV_VarScheddRunning, 25073)            \
    X(CV_VarStartdConfigTime, 25083)         \
    X(CV_VarStartdRunning, 25086)            \
    X(CV_VarStartdEnteredCurrentState, 25090) \
    X(CV_VarStartdState, 25091)              \
    X(CV_VarPagesPagedIn, 25116)             \
    X(CV_VarPagesPagedOut, 25117)            \
    X(CV_VarPagesFreed, 25118)               \
    X(CV_VarPagesScanned, 25119)             \
    X(CV_VarFreeRealMemory, 25120)           \
    X(CV_VarMachineLevelDelay, 25132)        \
    X(CV_VarLargePageFree, 25136)            \
    X(CV_VarStartdMicroSecTime, 25149)       \
    X(CV_VarSuperNode, 25174)                \
    X(CV_VarSuperSegment, 25175)             \
    X(CV_VarShuffleExchangeSegment, 25176)   \
    X(CV_VarSector, 25177)                   \
    X(CV_VarMachineSwapSpace, 25160)         \
    X(CV_VarMachineEnergyAwareEnabled, 25178) \
    X(CV_VarMachineMAX, 25179)                \
    X(CV_VarMachineScheddState, 25300)        \
    X(CV_VarMachineScheddQueued, 25301)       \
    X(CV_VarMachineScheddScheduled, 25302)    \
    X(CV_VarMachineTasksRunning, 25303)       \
    /* the cluster record of a cluster query */ \
    X(CV_VarClusterStatusORIGIN, 17200)       \
    X(CV_VarClusterName, 17201)               \
    X(CV_VarClusterCentralManager, 17202)     \
    X(CV_VarClusterMachineList, 17203)        \
    X(CV_VarClusterMachineAbsentList, 17204)  \
    X(CV_VarClusterScheddTotal, 17205)        \
    X(CV_VarClusterScheddAvailable, 17206)    \
    X(CV_VarClusterJobStepsInQueue, 17207)    \
    X(CV_VarClusterStartdTotal, 17208)        \
    X(CV_VarClusterStartdAvailable, 17209)    \
    X(CV_VarClusterTasksRunning, 17210)       \
    X(CV_VarClusterUnavailableMachine, 17211) \
    X(CV_VarClusterStatusMAX, 17212)          \
    /* a machine group of a machine-group query */ \
    X(CV_VarMachineGroupORIGIN, 26000)        \
    X(CV_VarMachineGroupName, 26001)          \
    X(CV_VarMachineGroupMachineList, 26002)   \
    X(CV_VarMachineGroupNumMachs, 26003)      \
    X(CV_VarMachineGroupScheddAvail, 26004)   \
    X(CV_VarMachineGroupScheddTotal, 26005)   \
    X(CV_VarMachineGroupScheddTotalJobSteps, 26006) \
    X(CV_VarMachineGroupScheddScheduled, 26007) \
    X(CV_VarMachineGroupStartdAvail, 26008)   \
    X(CV_VarMachineGroupStartdTotal, 26009)   \
    X(CV_VarMachineGroupStartdTotalRunningTasks, 26010) \
    X(CV_VarMachineGroupStartdCounts, 26011)  \
    X(CV_VarMachineGroupScheddCounts, 26012)  \
    X(CV_VarMachineGroupMAX, 26013)           \
    /* the keyword texts of a configuration */ \
    X(CV_VarConfigStringContainerORIGIN, 146000) \
    X(CV_VarConfigStringContainerVecStatementKey, 146001) \
    X(CV_VarConfigStringContainerVecStatementValue, 146002) \
    X(CV_VarConfigStringContainerVecExprKey, 146003) \
    X(CV_VarConfigStringContainerVecExprValue, 146004) \
    X(CV_VarConfigStringContainerMAX, 146005) \
    /* a record of a job queue summary */     \
    X(CV_VarJobSummaryORIGIN, 151000)         \
    X(CV_VarJobSummaryName, 151001)           \
    X(CV_VarJobSummaryRunningCount, 151002)   \
    X(CV_VarJobSummaryPendingCount, 151003)   \
    X(CV_VarJobSummaryWaitingCount, 151004)   \
    X(CV_VarJobSummaryHeldCount, 151005)      \
    X(CV_VarJobSummaryPreemptedCount, 151006) \
    X(CV_VarJobSummaryMAX, 151007)            \
    /* one step's resource use on one machine (cvq -w) */ \
    X(CV_VarFeskStatORIGIN, 61000)            \
    X(CV_VarFeskStatCpuTotalUsage, 61001)     \
    X(CV_VarFeskStatCpuSnapshotUsage, 61002)  \
    X(CV_VarFeskStatRealMemorySnapshotUsage, 61003) \
    X(CV_VarFeskStatRealMemoryHighWater, 61004) \
    X(CV_VarFeskStatVirtualMemorySnapshotUsage, 61005) \
    X(CV_VarFeskStatVirtualMemoryHighWater, 61006) \
    X(CV_VarFeskStatLargePageMemorySnapshotUsage, 61007) \
    X(CV_VarFeskStatMAX, 61008)

enum CV_Specification : int {
#define CV_SPECIFICATION_ENUMERATOR(name, value) name = value,
    CV_SPECIFICATION_LIST(CV_SPECIFICATION_ENUMERATOR)
#undef CV_SPECIFICATION_ENUMERATOR
};

// The name of a field identifier; the identifier in decimal when it has none.
string specification_name(CV_Specification id);
// The identifier of that name (exact case); CV_VarEndOfContext, which names
// no field, when there is none.
CV_Specification specification_from_name(const char* name);

#endif
