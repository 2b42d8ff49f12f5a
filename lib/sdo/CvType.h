#ifndef CV_SDO_CVTYPE_H
#define CV_SDO_CVTYPE_H

// The type codes of the self-describing objects. A code travels on the wire
// ahead of every element, so a value once given never changes.
//
// Add a kind by adding one line to CV_TYPE_LIST: the enumerator is
// CV_<name>Type and its display name (type_to_string) is <name>.
#define CV_TYPE_LIST(X)                 \
    X(Class, 2)                         \
    X(Cluster, 3)                       \
    X(Group, 5)                         \
    X(ClassUser, 7) /* configuration */ \
    X(Feature, 8)   /* configuration */ \
    X(Machine, 6)                       \
    X(User, 9)                          \
    X(Adapter, 10)  /* configuration */ \
    X(Region, 11)   /* configuration */ \
    X(Float, 14)                        \
    X(Context, 17)                      \
    X(Int64, 26)                        \
    X(Array, 27)                        \
    X(Integer, 29)                      \
    X(Job, 30)                          \
    X(StepVars, 40) /* job model */     \
    X(Credential, 41)                   \
    X(Node, 42)                         \
    X(Task, 43)                         \
    X(Limit, 44)                        \
    X(ResourceReq, 45)                  \
    X(EnvRef, 46)                       \
    X(Step, 50)                         \
    X(Status, 51)                       \
    X(MachineStatusSet, 52)             \
    X(String, 55)                       \
    X(SwitchAdapter, 67)                \
    X(StripedAdapter, 70)               \
    X(CwClusterAttribute, 76)           \
    X(CkptUpdate, 84)                   \
    X(FeskStat, 85)                     \
    X(AggregateAdapter, 95)             \
    X(AsymmetricStripedAdapter, 99)     \
    X(Reservation, 100)                 \
    X(MCluster, 117)                    \
    X(QueryParms, 118)                  \
    X(CpuManager, 123)                  \
    X(Mcm, 125)                         \
    X(QzMP, 129)                        \
    X(QzMachine, 130)                   \
    X(QzSwitch, 131)                    \
    X(QzCable, 133)                     \
    X(QzBlockData, 135)                 \
    X(QzNodeBoard, 136)                 \
    X(FairShareData, 140)               \
    X(InfiniBandAdapter, 144)           \
    X(InfiniBandAdapterPort, 145)       \
    X(PCoreManager, 153)                \
    X(CvPCore, 154)                     \
    X(TaskAllocation, 156)              \
    X(TaskNodeAllocation, 157)          \
    X(MetaResourceAllocation, 158)      \
    X(MetaData, 160)                    \
    X(MetaOrder, 161)                   \
    X(MetaOrderForScheduling, 162)      \
    X(MetaOrderUnassignResources, 163)  \
    X(MetaOrderAssignResources, 164)    \
    X(MetaOrderStartStep, 165)          \
    X(MetaOrderScheduleMaxSubStep, 166) \
    X(MetaOrderSynchronize, 167)        \
    X(MetaOrderUnSynchronize, 168)      \
    X(MetaOrderSchedulingAid, 169)      \
    X(MetaResponse, 170)                \
    X(MetaResponseForScheduling, 171)   \
    X(MetaResponseStepArrived, 172)     \
    X(MetaResponseMaxSubStep, 173)      \
    X(MetaResponseSchedulingAid, 174)   \
    X(MetaResponseSynchronize, 175)     \
    X(MachineGroup, 176)                \
    X(ConfigStringContainer, 177)       \
    X(QzIOLink, 214)                    \
    X(MigrateUpdate, 216)               \
    X(JobSummary, 219)                  \
    X(AdapterReqList, 220)              \
    X(CvHoldParms, 120)                 \
    X(CvCancelParms, 121)               \
    X(CvPrioParms, 122)                 \
    X(CvFavorjobParms, 124)             \
    X(CvFavoruserParms, 126)            \
    X(CvMoveJobParms, 127)              \
    X(CvModifyParms, 128)               \
    X(CtlParms, 150)                    \
    X(CkptParms, 178)                   \
    X(StartParms, 179)                  \
    X(CvPreemptParms, 180)              \
    X(CvFairShareParms, 181)

enum CV_Type : int {
#define CV_TYPE_ENUMERATOR(name, value) CV_##name##Type = value,
    CV_TYPE_LIST(CV_TYPE_ENUMERATOR)
#undef CV_TYPE_ENUMERATOR
    // A code with no class: no context is ever made for it.
    CV_ScaleAcrossUNUSED = 159,
    // One past every code in use; also "no type" where a type is optional.
    CV_MaxType = 221,
};

// The display name of a type code, "UNKNOWN" for a code no kind has.
const char* type_to_string(int type);

#endif
