// The resource-set check: how many tasks of a step that asks to be bound to
// CPUs, cores or modules a machine can take, with which CPU usages, and
// when it cannot, why (a stored machine result for the explanation of a
// step that does not run). The CPU, core and module choices are the
// library's; this decides which one to ask and how to read its answer.
// Nothing on the machine changes.
#include <cstdarg>

#include "StepScheduleResult.h"
#include "cmCpuManager.h"
#include "cmMachine.h"
#include "job/Step.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

// Stored in ins_met where no resource bounds the task count. It is the largest 32-bit int, so
// adding to such a count would overflow.
constexpr int kNoLimit = 2147483647;

// Moves the usages of `list` into their own RSetUsage each; the list's
// references are given back.
void moveUsages(std::vector<CpuUsage*>& list, std::vector<RSetUsage*>& rset_usages) {
    // Each wrapper is built before the list's reference goes back, so the usage is still
    // referenced while the RSetUsage constructor runs.
    for (CpuUsage* usage : list) {
        rset_usages.push_back(new RSetUsage(usage));
        usage->rel_ref();
    }
    list.clear();
}

// The text is dropped unless the request carries a step and stepHasHostList is set; callers log it
// separately.
void toStepMessages(const RSetReq& req, const string& text) {
    if (req.step && req.stepHasHostList) req.step->messages(text);
}

}  // namespace

// Rejects mismatched rset types first, then lets the request type choose one of three checks.
// Returns 0 when tasks fit. The CPU and core checks give -1 when no task fits; the module check
// gives -1 when at least one task's CPUs are free but fewer than req_min_ins need, and -2 when not
// even one task can be served. Type mismatches also give -2. Usages are appended to rset_usages,
// which is not cleared here, and pref_level is handed only to the core and module managers.
int cmMachine::checkRSetUsage(const RSetReq& rs_req, int req_min_ins, int req_max_ins,
                              std::vector<RSetUsage*>& rset_usages, CvAdapter::_can_service_when timing, int& ins_met,
                              int& pref_level) const {
    // A copy, because moduleCheck adjusts CPUs per task and affinities for this machine while the
    // caller's request stays unchanged.
    McmReq mcm_req = rs_req.mcmReq;
    const PCoreReq pcore_req = rs_req.pcoreReq;
    ins_met = 0;
    dprintfx(D_SCHED, "AFNT:#Machine# checking RSET resources on %s\n", name.data());
    const RSetSupportType t = rs_req.rsetType;
    const RSetSupportType m = get_rset_support_type_const();
    const bool core_affinity = pcore_req.coreType != 0;

    auto typeMismatch = [&]() {
        dprintfx(D_SCHED,
                 "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match with "
                 "this machine's rset support type\n");
        StepScheduleResult::storeMachineResult(
            name.data(), 723,
            "This step cannot run on this machine since the step's rset request type %s does not match with this "
            "machine's rset support type %s\n",
            enum_to_string(t), enum_to_string(m));
        ins_met = 0;
        return -2;
    };
    auto taskAffinityMismatch = [&]() {
        dprintfx(D_SCHED,
                 "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match with "
                 "this machine's rset support type\n");
        StepScheduleResult::storeMachineResult(
            name.data(), 818,
            "This machine cannot not meet the %s request of this step. The number of tasks meeting the requirement = "
            "%d, needed = %d .\n",
            "Task Affinity", 0, req_min_ins);
        ins_met = 0;
        return -2;
    };

    // A request of the machine's own type, or of none, passes unless it wants cores on a machine
    // without MCM affinity. With differing types, only a core request on an MCM machine gets
    // through. So past this point core_affinity implies m is RSET_MCM_AFFINITY, and the switch
    // below relies on that.
    if (t == m || t == RSET_NONE) {
        if (core_affinity && m != RSET_MCM_AFFINITY) return taskAffinityMismatch();
    } else {
        if (!core_affinity) return typeMismatch();
        if (m != RSET_MCM_AFFINITY) return taskAffinityMismatch();
    }

    const PCoreManager* pcore_mgr = getPCoreManager();
    const int siblings = pcore_mgr ? pcore_mgr->getSiblingCnt() : 0;
    const CpuManager* cpu_mgr = getCpuManager();

    auto cpuCheck = [&]() {
        std::vector<CpuUsage*> list;
        // Without a CPU manager the count is 0, which comes back as -1 like a full machine.
        ins_met = cpu_mgr ? cpu_mgr->check_usage(rs_req.cpuReq(siblings), req_min_ins, req_max_ins, list, nullptr,
                                                 timing)
                          : 0;
        moveUsages(list, rset_usages);
        return ins_met != 0 ? 0 : -1;
    };
    auto coreCheck = [&]() {
        std::vector<CpuUsage*> list;
        ins_met = pcore_mgr ? pcore_mgr->check_usage(pcore_req, req_min_ins, req_max_ins, list, nullptr, timing,
                                                     pref_level)
                            : 0;
        moveUsages(list, rset_usages);
        return ins_met != 0 ? 0 : -1;
    };
    auto moduleCheck = [&]() {
        // Core binding here depends on ConsumableCpus. The same reason is formatted twice, once
        // for the stored machine result and once for the step's messages.
        if (core_affinity && !isConsumableCpusEnabled()) {
            string reason = "ConsumableCpus is not configured on machine ";
            reason += name;
            const char* fmt =
                "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the "
                "following reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d tasks "
                "requested.\n";
            StepScheduleResult::storeMachineResult(name.data(), 799, fmt, "processor core affinity", reason.data(), 0,
                                                   req_min_ins);
            string text;
            text.sprintf(fmt, "processor core affinity", reason.data(), 0, req_min_ins);
            toStepMessages(rs_req, text);
            dprintfx(D_SCHED, "%s.\n", text.data());
            ins_met = 0;
            return -2;
        }
        // Without a CPU manager this early count is skipped and cpusPerTask keeps the value from
        // the request.
        if (cpu_mgr) {
            int free_cpus = cpu_mgr->availCpusBArray().ones();
            if (timing != CvAdapter::IDEAL) {
                const auto* cm_cpus = dynamic_cast<const cmCpuManager*>(cpu_mgr);
                BitArray planned(0, 0);
                VirtualSpaces& vs = virtual_spaces();
                // The spaces are OR-ed together so that a CPU used in several of them is
                // subtracted once: CPUs 0-3 in one space and 2-5 in the next make 6, not 8. If the
                // manager is not a cmCpuManager, the cast yields null and nothing is subtracted.
                for (int s = vs.getCurrentVirtualSpace(); cm_cpus && s <= vs.getLastInterferingVirtualSpace(); s++)
                    planned |= cm_cpus->usedInSpace(s);
                free_cpus -= planned.ones();
            }
            int per_task;
            if (isSmtEnabled()) {
                per_task = rs_req.cpuReq(siblings);
            } else {
                per_task = pcore_req.pcoreCnt;
                // With SMT off each requested core counts as one CPU, so a task with 2 cores and 4
                // parallel threads is refused however many CPUs are free.
                if (pcore_req.pcoreCnt < pcore_req.parallelThreads) {
                    string text;
                    text.sprintf("Machine %s has %d cpu required, Not enough cpus to bind %d Parallel Threads.\n",
                                 name.data(), pcore_req.pcoreCnt, pcore_req.parallelThreads);
                    toStepMessages(rs_req, text);
                    dprintfx(D_SCHED, "%s\n", text.data());
                    ins_met = 0;
                    return -2;
                }
            }
            // Tasks times CPUs per task come from the job command file: a
            // product past the int range must not wrap into a small need.
            const long long required = static_cast<long long>(req_min_ins) * per_task;
            dprintfx(D_SCHED, "Machine %s req_cpus %lld machine_total_cpus %d.\n", name.data(), required, free_cpus);
            if (free_cpus < required) {
                ins_met = 0;
                // With 4 tasks of 4 CPUs, 16 are required: 8 free CPUs give -1, since one task
                // would still fit, while 3 free give -2.
                const int reason = free_cpus >= per_task ? -1 : -2;
                dprintfx(D_SCHED, "Machine %s has only %d cpus, needed %lld, reason %d.\n", name.data(), free_cpus,
                         required, reason);
                return reason;
            }
            mcm_req.cpusPerTask = per_task;
        }
        if (mcm_req.adpReq && mcm_req.adpReq->instances > 1) mcm_req.sniAffinity = MCM_SNI_NONE;
        // Runs after the SNI adjustment, so mcmAffNone() is asked about the request as already
        // changed.
        if (mcm_req.mcmAffNone() && mcm_req.taskPlacement != MCM_NOT_SET) mcm_req.memAffinity = MCM_MEM_PREF;
        const McmManager* mcm_mgr = getMcmManager();
        if (!mcm_mgr) return -2;
        // The MCM manager fills rset_usages and ins_met itself, and its return code is passed on
        // as it stands.
        return mcm_mgr->check_usage(mcm_req, req_min_ins, req_max_ins, rset_usages, nullptr, timing, cpu_mgr, ins_met,
                                    pref_level);
    };

    int reason = -2;
    switch (t) {
        case RSET_CONS_CPUS: reason = cpuCheck(); break;
        case RSET_USER_DEFINED:
            // No CPUs are counted for a user-defined set, and rset_usages gains no entry.
            ins_met = kNoLimit;
            reason = 0;
            break;
        case RSET_NONE:
            // A step without an rset type is checked by the machine's type instead.
            if (m == RSET_USER_DEFINED) {
                ins_met = kNoLimit;
                reason = 0;
            } else if (m != RSET_MCM_AFFINITY) {
                reason = cpuCheck();
            } else if (!core_affinity) {
                // On an MCM machine a plain step is counted only if CPUs are consumable and it
                // asks for at least one; a request of 0 CPUs is therefore unlimited.
                if (!isConsumableCpusEnabled() || rs_req.cpuReq(siblings) < 1) {
                    ins_met = kNoLimit;
                    reason = 0;
                } else {
                    reason = cpuCheck();
                }
            } else {
                reason = coreCheck();
            }
            break;
        case RSET_MCM_AFFINITY: reason = moduleCheck(); break;
        default:
            ins_met = 0;
            reason = -2;
    }
    dprintfx(D_SCHED, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason code=%d.\n",
             name.data(), ins_met, reason);
    return reason;
}
