#ifndef CV_CONFIG_RSETREQ_H
#define CV_CONFIG_RSETREQ_H

#include "config/CvAdapter.h"

// How a machine binds tasks to processors, and how a step asks for it.
enum RSetSupportType { RSET_MCM_AFFINITY = 0, RSET_CONS_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };
const char* enum_to_string(RSetSupportType type);

enum AffinityOption_t {
    MCM_MEM_REQ = 0,
    MCM_MEM_PREF = 1,
    MCM_MEM_NONE = 2,
    MCM_SNI_REQ = 3,
    MCM_SNI_PREF = 4,
    MCM_SNI_NONE = 5,
    MCM_ACCUMULATE = 6,
    MCM_DISTRIBUTE = 7,
    MCM_NOT_SET = 8,
};

// The adapter part of a module request: the adapter a task wants beside it
// and how many instances.
struct McmAdapterReq {
    AdapterUse adapter;
    int instances = 1;
};

// A step's multi-chip-module request.
struct McmReq {
    AffinityOption_t memAffinity = MCM_MEM_NONE;
    AffinityOption_t sniAffinity = MCM_SNI_NONE;
    AffinityOption_t taskPlacement = MCM_NOT_SET;
    const McmAdapterReq* adpReq = nullptr;
    // CPUs each task takes in its module (filled from the resource-set request).
    int cpusPerTask = 1;

    bool mcmAffNone() const { return memAffinity == MCM_MEM_NONE && sniAffinity == MCM_SNI_NONE; }
};

// A step's physical-core request: a non-zero core type asks for whole cores.
struct PCoreReq {
    int coreType = 0;
    int pcoreCnt = 0;
    // CPUs per core a task uses; the core counts are kept only when 0.
    int cpusPerCore = 0;
    int parallelThreads = 0;

    bool countsOnCores() const { return coreType != 0 && cpusPerCore == 0; }
};

class Step;

// A step's resource-set request.
struct RSetReq {
    RSetSupportType rsetType = RSET_NONE;
    Step* step = nullptr;
    // The step names the hosts it runs on; its refusals then also go to its
    // scheduling messages.
    bool stepHasHostList = false;
    // ConsumableCpus per task when the tasks ask for no cores.
    int cpusPerTask = 0;
    McmReq mcmReq;
    PCoreReq pcoreReq;

    // CPUs per task on a machine whose cores have `siblings` CPUs each.
    int cpuReq(int siblings) const {
        if (pcoreReq.coreType != 0 && pcoreReq.pcoreCnt > 0) return pcoreReq.pcoreCnt * (siblings > 0 ? siblings : 1);
        return cpusPerTask;
    }
};

#endif
