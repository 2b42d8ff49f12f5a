// The host lists of a data-staging job's steps, taken from the placement
// planned for its application step: the application step, and the staging
// steps whose master task stages on the master machine or on every machine,
// run where the application will. Each list is changed under its step's
// write lock; a placement that names no machine changes none of them.
#include <vector>

#include "SchedStructs.h"
#include "SchedWindow.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr const char* kNoAppStep = "DSTG: No application step is dependent on data staging. Check for JCF errors.\n";

bool query_copies_kept() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_copy_step_for_query();
}

// One host entry of a placement: a machine and the tasks it runs there.
struct HostEntry {
    string machine;
    int tasks = 0;
};

// Sets entry `index` of the step's host list, growing it as needed.
void put_host(cmStep* step, size_t index, const string& machine) {
    if (step->host_list.size() <= index) step->host_list.resize(index + 1);
    step->host_list[index] = machine;
}

// Each node requirement names the first host-list entry of its share of
// the list (the entries are laid out node after node); one past the list
// names its last entry.
void expand_host_list(cmStep* step, const std::vector<int>& entries_per_node) {
    if (step->host_list.empty()) return;
    const int last = static_cast<int>(step->host_list.size()) - 1;
    int offset = 0;
    size_t k = 0;
    step->nodes().list.traverse([&](Node* node) {
        node->hostListIndex(offset < last ? offset : last);
        offset += k < entries_per_node.size() ? entries_per_node[k] : 1;
        ++k;
    });
}

int sum_of_max_instances(cmStep* step) {
    int total = 0;
    step->nodes().list.traverse([&total](Node* node) { total += node->maxInstances() > 0 ? node->maxInstances() : 0; });
    return total;
}

// One run-machine slot per machine the node requirements ask for.
void reallocate_run_machines(cmStep* step) {
    const int total = sum_of_max_instances(step);
    delete[] step->run_mach;
    step->run_mach = total > 0 ? new cmMachine*[static_cast<size_t>(total)]() : nullptr;
    step->run_mach_count = step->run_mach ? total : 0;
}

// Node selection by nodes: no host list, no task geometry, no blocking.
bool selects_by_nodes(cmStep* step) {
    return step->host_list.empty() && step->taskGeometry().length() == 0 &&
           step->stepVars().blockingKind == StepVars::BLOCKING_UNSPECIFIED;
}

// The host entries of the application step's planned placement, node
// requirement after node requirement; none for a blocking or packing
// step, whose machines the placement does not keep per node.
std::vector<HostEntry> collect_host_entries(cmStep* app, Accumulator* acc, std::vector<int>& machines_per_node) {
    std::vector<HostEntry> entries;
    if (app->host_list.empty() && app->taskGeometry().length() == 0 &&
        app->stepVars().blockingKind != StepVars::BLOCKING_UNSPECIFIED)
        return entries;
    size_t k = 0;
    app->nodes().list.traverse([&](Node* node) {
        int machines = 0;
        if (k < acc->run_list.size()) {
            UiLink<Machine_Allocation>* link = nullptr;
            for (Machine_Allocation* ma = acc->run_list[k].next(link); ma; ma = acc->run_list[k].next(link)) {
                if (!ma->cm_machine) continue;
                entries.push_back({ma->cm_machine->name, node->initiatorCount(0)});
                ++machines;
            }
        }
        machines_per_node.push_back(machines);
        ++k;
    });
    return entries;
}

// The application step's host list from the entries, under its write lock.
void set_application_host_list(cmStep* app, const std::vector<HostEntry>& entries,
                               const std::vector<int>& machines_per_node) {
    const char* fn = __PRETTY_FUNCTION__;
    const char* id = app->id().data();
    lockStepWrite(&app->stepLock(), id, fn, __LINE__);
    if (selects_by_nodes(app)) {
        std::vector<int> per_node;
        size_t index = 0, e = 0;
        for (int machines : machines_per_node) {
            int added = 0;
            for (int m = 0; m < machines && e < entries.size(); ++m, ++e)
                for (int t = 0; t < entries[e].tasks; ++t, ++index, ++added) {
                    dprintfx(D_CM, "DSTG: Adding host %s to hostlist of %s at index %d\n", entries[e].machine.data(),
                             id, static_cast<int>(index));
                    put_host(app, index, entries[e].machine);
                }
            per_node.push_back(added);
        }
        expand_host_list(app, per_node);
        app->max_nodes = sum_of_max_instances(app);
    } else if (app->taskGeometry().length() > 0) {
        app->keepIdleForm();
        for (size_t i = 0; i < entries.size(); ++i) {
            dprintfx(D_CM, "DSTG: Adding host %s to hostlist of %s at index %d\n", entries[i].machine.data(), id,
                     static_cast<int>(i));
            put_host(app, i, entries[i].machine);
        }
        int j = 0;
        app->nodes().list.traverse([&](Node* node) {
            dprintfx(D_CM, "DSTG: %s Setting node[%d] to hostListIndex[%d]\n", id, j, j);
            node->hostListIndex(j);
            ++j;
        });
    }
    // A host list of the step's own (without task geometry) stays.
    reallocate_run_machines(app);
    unlockStep(&app->stepLock(), id, fn, __LINE__);
}

// A staging step's host list from the entries: the master machine alone
// when only its master task is to run there, else every machine once.
// The caller holds the step for write.
void set_staging_host_list(cmStep* step, const std::vector<HostEntry>& entries) {
    const char* id = step->id().data();
    if (DstgSchedHelper::dstgNodeOf(step) == Task::DSTG_MASTER) {
        dprintfx(D_CM, "DSTG: Adding host %s to hostlist to run master task of %s\n", entries[0].machine.data(), id);
        put_host(step, 0, entries[0].machine);
        expand_host_list(step, {1});
    } else {
        for (size_t i = 0; i < entries.size(); ++i) {
            dprintfx(D_CM, "DSTG: Adding host %s to hostlist of %s\n", entries[i].machine.data(), id);
            put_host(step, i, entries[i].machine);
        }
        std::vector<int> one_each;
        step->nodes().list.traverse([&](Node* node) { one_each.push_back(node->maxInstances() > 0 ? node->maxInstances() : 1); });
        expand_host_list(step, one_each);
        step->max_nodes = sum_of_max_instances(step);
    }
    reallocate_run_machines(step);
}

// The staging step's host list under its write lock: the caller's
// promotable hold promoted when it is the step in hand, else taken.
void set_staging_host_list_locked(cmStep* step, cmStep* in_hand, const std::vector<HostEntry>& entries) {
    const char* fn = __PRETTY_FUNCTION__;
    const char* id = step->id().data();
    if (step == in_hand) {
        lockStepPromote(&step->stepLock(), id, fn, __LINE__);
        set_staging_host_list(step, entries);
        lockStepDemote(&step->stepLock(), id, fn, __LINE__);
    } else {
        lockStepWrite(&step->stepLock(), id, fn, __LINE__);
        set_staging_host_list(step, entries);
        unlockStep(&step->stepLock(), id, fn, __LINE__);
    }
}

}  // namespace

void DstgSchedHelper::setHostListForStagingSteps(cmStep* stepToSchedule, SchedWindow* sw) {
    cmStep* in = getDstgInStep(stepToSchedule);
    cmStep* out = getDstgOutStep(stepToSchedule);
    cmStep* app = getDstgAppStep(stepToSchedule);
    if (!app) {
        dprintfx(D_ALWAYS, "%s", kNoAppStep);
        return;
    }
    if (!in && !out) {
        dprintfx(D_SCHED, "DSTG: ERROR Inbound and outbound staging steps for %s not found\n",
                 stepToSchedule->id().data());
        return;
    }
    Accumulator* acc = sw ? sw->accumulator() : nullptr;
    if (!acc) {
        cmStep* window_step = sw ? sw->stepInWindow() : nullptr;
        dprintfx(D_SCHED, "DSTG: ERROR Accumulator for %s not found\n",
                 window_step ? window_step->id().data() : stepToSchedule->id().data());
        return;
    }
    std::vector<int> machines_per_node;
    const std::vector<HostEntry> entries = collect_host_entries(app, acc, machines_per_node);
    if (entries.empty()) {
        // No machine to name (a blocking or packing application step, or a
        // placement without machines): the staging steps keep their lists.
        dprintfx(D_ALWAYS, "DSTG: No host entry was found in the placement of %s; the host lists of its staging steps "
                           "are left unchanged\n",
                 app->id().data());
        return;
    }
    dprintfx(D_CM, "DSTG: Master machine name is %s\n", entries[0].machine.data());
    set_application_host_list(app, entries, machines_per_node);
    if (in) set_staging_host_list_locked(in, stepToSchedule, entries);
    if (out) {
        set_staging_host_list_locked(out, stepToSchedule, entries);
        if (query_copies_kept()) out->copyStepForQuery(0);
    }
}

