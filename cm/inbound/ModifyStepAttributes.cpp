// The modify request's operations on a waiting step's own settings:
// consumable CPUs and memory, class, preemptability, system priority, start
// date and cluster option, and the queue move several of them need.
#include <strings.h>

#include <vector>

#include "util/Printer.h"
#include "thread/LockTrace.h"
#include "sdo/Element.h"
#include "config/CvClass.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "job/CvModifyParms.h"
#include "job/Job.h"
#include "ModifyJobInboundTransaction.h"
#include "steps/JobControlServices.h"
#include "base/Stanzas.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/RecordsState.h"
#include "records/UserRec.h"
#include "steps/cmStep.h"

namespace {

constexpr uint64_t kModifyTrace = 0x28000;
constexpr uint64_t kClassTrace = 0x20000;

bool listed(const Vector<string>& names, const char* name) {
    for (int i = 0; i < names.size(); ++i)
        if (strcmpx(names[i].data(), name) == 0) return true;
    return false;
}

// A class admits a name its exclusion list does not name and, when it has
// an inclusion list, that list names.
bool admits(const Vector<string>& include, const Vector<string>& exclude, const char* name) {
    if (listed(exclude, name)) return false;
    return include.size() == 0 || listed(include, name);
}

// Every task the change reaches: all tasks of all nodes but the master task
// of a parallel step.
template <class Visit>
void each_changed_task(cmStep* step, Visit visit) {
    const bool parallel = step->mode() == Step::PARALLEL;
    step->nodes().list.traverse([&](Node* node) {
        node->tasks().list.traverse([&](Task* task) {
            if (!(parallel && task->isMaster())) visit(task);
        });
    });
}

}  // namespace

void ModifyJobInboundTransaction::requeue(cmStep* step, const std::function<void()>& change) {
    JobControlServices* daemon = JobControlServices::current();
    daemon->leaveStateQueues(step);
    if (step->isQueued())
        step->dequeue_usergroup();
    else
        step->dequeue_usergroup_notqueued();
    change();
    daemon->fileWithUser(step);
    daemon->enterStateQueues(step);
    daemon->markQueuesChanged();
}

// Every node is checked before any changes: a refusal leaves the step as it
// was, so the central manager's copy and the schedd's never differ.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_consumable(cmStep* step,
                                                                                    CvModifyParms& parms) {
    const bool cpus = CmdT == CONSUMABLE_CPUS;
    const string name(cpus ? "ConsumableCpus" : "ConsumableMemory");
    long amount = 0;
    int count = 0;
    if (cpus ? !parms.value(0)->to_int(count) : !parms.value(0)->to_int64(amount)) return refusal(-15);
    if (cpus) amount = count;
    dprintfx(kModifyTrace, "Modify %s to be %lld\n", name.data(), static_cast<long long>(amount));
    if (amount < 0) {
        Outcome out = refusal(-28);
        out.text.sprintf("%s: The value associated with consumable resource \"%s\" is not valid.", dprintf_command(),
                         name.data());
        return out;
    }
    bool node_level = false;
    step->nodes().list.traverse([&](Node* node) {
        if (node->resourceReqs().getResourceReq(name.data(), 0)) node_level = true;
    });
    if (node_level) {
        Outcome out = refusal(-28);
        out.text.sprintf(
            "%s: 2512-590 Syntax error: The consumable resource \"%s\" is specified by both the "
            "\"resources\" and \"node_resources\" statements.",
            dprintf_command(), name.data());
        dprintfx(D_ALWAYS, "%s\n", out.text.data());
        return out;
    }
    each_changed_task(step, [&](Task* task) {
        if (CvResourceReq* req = task->getResourceReq(name, 0)) {
            req->set_mpl_id(0);
            req->amount(static_cast<unsigned long>(amount));
        } else {
            task->addResourceReq(name, static_cast<unsigned long>(amount));
        }
    });
    step->placementChanged();
    return Outcome();
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_class(cmStep* step, const string& name) {
    dprintfx(kClassTrace, "Modify JOB_CLASS to be %s\n", name.data());
    const string current = step->stepVars().jobClass;
    if (strcmpx(current.data(), "data_stage") == 0 || strcmpx(name.data(), "data_stage") == 0) {
        dprintfx(D_ALWAYS, "Class \"%s\" cannot be changed to \"%s\"\n", current.data(), name.data());
        return refusal(-33);
    }
    // The class's stanza is fetched before the step leaves its queues: a
    // class without one (and no default) is refused with the step as it was.
    CvConfig* stanza = find_stanza_or_default(name.data(), CV_ClassType);
    auto* cls = dynamic_cast<CvClass*>(stanza);
    if (!cls) {
        if (stanza) stanza->rel_ref(__PRETTY_FUNCTION__);
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", "ModifyJobInboundTransaction::do_command");
        Outcome out = refusal(-17);
        out.text.sprintf("%s: The class \"%s\" is not defined.", dprintf_command(), name.data());
        return out;
    }
    const char* user = step->ownerName();
    const char* group = step->groupName();
    const bool user_ok = admits(cls->get_include_users(), cls->get_exclude_users(), user);
    const bool group_ok = admits(cls->get_include_groups(), cls->get_exclude_groups(), group);
    const int priority = cls->get_priority();
    stanza->rel_ref(__PRETTY_FUNCTION__);
    if (!user_ok) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", name.data(), user);
        Outcome out = refusal(-17);
        out.name = user;
        return out;
    }
    if (!group_ok) {
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", name.data(), group);
        Outcome out = refusal(-18);
        out.name = group;
        return out;
    }
    JobControlServices* daemon = JobControlServices::current();
    if (dprintf_flag_is_set(kClassTrace)) {
        dprintfx(kClassTrace, "queues before changing class name:\n");
        daemon->showQueues(step);
    }
    AuxClassRec* old_uclass = step->uclass_rec;
    requeue(step, [&] {
        // A queued step counts in its class-user record: the count moves
        // with it to the new class's record.
        const bool queued = step->isQueued();
        if (queued && old_uclass) old_uclass->decrementStepsQueued();
        step->stepVars().jobClass = name;
        BTreeManager<ClassRec, char>& classes = records::state()->classpath;
        LOCK_TRACE(lockNamedWrite, &classes.lock, "classpath");
        step->class_rec = ClassRec::get(classes, name.data());
        LOCK_TRACE(unlockNamed, &classes.lock, "classpath");
        if (step->class_rec && step->user_rec) step->uclass_rec = step->user_rec->get_uclass(step->class_rec);
        if (step->class_rec && step->group_rec) step->gclass_rec = step->group_rec->get_gclass(step->class_rec);
        if (queued && step->uclass_rec) step->uclass_rec->incrementStepsQueued();
        step->stanzaSysprios(priority, step->groupSysprio(), step->userSysprio());
        step->refresh_sysprio();
    });
    if (old_uclass && old_uclass != step->uclass_rec && old_uclass->_max_queued && old_uclass->test_maxqueued(1))
        old_uclass->check_maxqueued();
    if (dprintf_flag_is_set(kClassTrace)) {
        dprintfx(kClassTrace, "queues after changing class name:\n");
        daemon->showQueues(step);
    }
    step->placementChanged();
    return Outcome();
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_preemptable(cmStep* step, int value) {
    const char* id = step->id().data();
    if (value == 1) {
        if (step->isDstgStep()) {
            dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is data stage step\n", id);
            return refusal(-34);
        }
        if (step->stepVars().checkpoint != StepVars::CHECKPOINT_NO) {
            dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is checkpointable step\n", id);
            return refusal(-34);
        }
        step->setPreemptable(true);
    } else if (value == 0 && step->isPreemptable()) {
        // No reservation can hold machines yet, so none can be overlapped.
        step->setPreemptable(false);
    }
    return Outcome();
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_sysprio(cmStep* step, int value) {
    dprintfx(kModifyTrace, "Modify SYSPRIO to be a fixed value %d\n", value);
    requeue(step, [&] {
        if (value != step->queueSysprio()) step->queueSysprio(value);
        step->sysprio(value);
        step->setFlag(Step::FLAG_SYSPRIO_FIXED);
    });
    step->placementChanged();
    return Outcome();
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_startdate(cmStep* step, int value) {
    dprintfx(kModifyTrace, "Modify the startdate of step %s from %lld to %lld.\n", step->id().data(),
             static_cast<long long>(step->stepVars().startdate()), static_cast<long long>(value));
    requeue(step, [&] { step->stepVars().start_date = value; });
    step->placementChanged();
    return Outcome();
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_cluster_option(cmStep* step,
                                                                                        const string& value) {
    dprintfx(kModifyTrace, "Modify CLUSTER_OPTION to be %s\n", value.data());
    if (strcasecmp(value.data(), step->stepVars().clusterOption().data()) == 0) {
        dprintfx(D_ALWAYS, "Do nothing, because the specified cluster option is the same with current setting.\n");
        Outcome out;
        out.order = false;
        return out;
    }
    Outcome out = refusal(-30);
    if (strcasecmp(value.data(), "none") != 0) {
        out.text.sprintf("%s: 2512-577 %s is not a valid value for the keyword %s.", dprintf_command(), value.data(),
                         "CLUSTER_OPTION");
    } else if (step->scaleAcross() && CvConfig::this_cluster && CvConfig::this_cluster->isScaleAcrossMain()) {
        out.text.sprintf(
            "%s: 2512-988 The cluster_option cannot be modified for a scale-across job step when the "
            "scheduling cluster for the job step is the main cluster.",
            dprintf_command());
    } else {
        step->stepVars().setClusterOption(value);
        step->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, false);
        return Outcome();
    }
    dprintfx(D_ALWAYS, "Cannot change %s of step %s \n", "CLUSTER_OPTION", step->id().data());
    dprintfx(D_ALWAYS, "%s\n", out.text.data());
    return out;
}
