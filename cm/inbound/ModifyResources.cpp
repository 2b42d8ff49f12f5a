// The modify request's resource operations: the task requirements of an
// ordinary step (RESOURCES) or of a data-staging step (DSTG_RESOURCES) and
// the node requirements (NODE_RESOURCES), replaced by a new list checked
// whole before anything changes.
#include <strings.h>

#include <utility>
#include <vector>

#include "util/Printer.h"
#include "config/CvClass.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvModifyParms.h"
#include "job/JobCommandFile.h"
#include "ModifyJobInboundTransaction.h"
#include "steps/JobControlServices.h"
#include "base/Stanzas.h"
#include "machines/cmMachine.h"
#include "outbound/StepOrders.h"
#include "steps/cmStep.h"

namespace {

constexpr uint64_t kModifyTrace = 0x28000;
using Requirements = std::vector<std::pair<string, unsigned long>>;

const char* display_name(int op) {
    switch (op) {
        case NODE_RESOURCES: return "NODE_RESOURCES";
        case DSTG_RESOURCES: return "DSTG_RESOURCES";
        default: return "RESOURCES";
    }
}

// The class's maximum of `name` from a "name(amount) ..." text, letter case
// ignored; false when the class sets none.
bool class_maximum(const string& limits, const string& name, unsigned long& most) {
    if (limits.length() == 0) return false;
    Requirements parsed;
    if (cv_parse_resources(limits.data(), parsed)) return false;
    for (const auto& [limit_name, amount] : parsed) {
        if (strcasecmp(limit_name.data(), name.data()) != 0) continue;
        most = amount;
        return true;
    }
    return false;
}

// The task that stands for the step's task level: any task but the master
// of a parallel step, else the master task.
Task* sample_task(cmStep* step) {
    Task* sample = nullptr;
    const bool parallel = step->mode() == Step::PARALLEL;
    step->nodes().list.traverse([&](Node* node) {
        node->tasks().list.traverse([&](Task* task) {
            if (sample) return;
            if (!parallel || !task->isMaster()) sample = task;
        });
    });
    return sample;
}

// What is wrong with one entry of the new list; empty when nothing is.
string check_entry(cmStep* step, int op, const string& name, unsigned long amount, const string& class_limits) {
    string text;
    const char* me = dprintf_command();
    if (op == NODE_RESOURCES) {
        CvCluster* cluster = CvConfig::this_cluster;
        if (cluster && cluster->getResource(name)) {
            text.sprintf(
                "%s: 2512-589 Syntax error: The floating resource \"%s\" cannot be specified using the "
                "\"%s\" keyword.",
                me, name.data(), "node_resources");
            return text;
        }
        Task* sample = sample_task(step);
        if (sample && sample->getResourceReq(name, 0)) {
            text.sprintf(
                "%s: 2512-590 Syntax error: The consumable resource \"%s\" is specified by both the "
                "\"resources\" and \"node_resources\" statements.",
                me, name.data());
            return text;
        }
    } else {
        Node* first = step->firstNode();
        if (!first) return text;
        if (first->resourceReqs().getResourceReq(name.data(), 0)) {
            text.sprintf(
                "%s: 2512-590 Syntax error: The consumable resource \"%s\" is specified by both the "
                "\"resources\" and \"node_resources\" statements.",
                me, name.data());
            return text;
        }
    }
    unsigned long most = 0;
    if (class_maximum(class_limits, name, most) && amount > most)
        text.sprintf(
            "%s: 2512-596 The amount of the \"%s\" resource requested exceeds the maximum allowed for the "
            "\"%s\" class.",
            me, op == NODE_RESOURCES ? "node_resources" : "dstg_resources/resources",
            op == NODE_RESOURCES ? "max_node_resources" : "max_resources");
    return text;
}

}  // namespace

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_resources(cmStep* step, const string& value) {
    const int op = CmdT;
    dprintfx(kModifyTrace, "Modify %s to be \"%s\".\n", display_name(op), value.data());
    Requirements wanted;
    Outcome refused = refusal(-28);
    if (value.length() > 0) {
        if (const char* problem = cv_parse_resources(value.data(), wanted)) {
            refused.text.sprintf(
                "%s: 2512-355 The string \"%s\" associated with the \"%s\" keyword does not contain "
                "valid consumable resources information (it %s).",
                dprintf_command(), value.data(), display_name(op), problem);
            dprintfx(D_ALWAYS, "%s\n", refused.text.data());
            return refused;
        }
        string class_limits;
        if (CvConfig* stanza = find_stanza_or_default(step->className(), CV_ClassType)) {
            if (auto* cls = dynamic_cast<CvClass*>(stanza))
                class_limits = op == NODE_RESOURCES ? cls->get_max_node_resources() : cls->get_max_resources();
            stanza->rel_ref(__PRETTY_FUNCTION__);
        }
        for (const auto& [name, amount] : wanted) {
            refused.text = check_entry(step, op, name, amount, class_limits);
            if (refused.text.length() == 0) continue;
            dprintfx(D_ALWAYS, "%s\n", refused.text.data());
            return refused;
        }
    }
    const bool parallel = step->mode() == Step::PARALLEL;
    step->nodes().list.traverse([&](Node* node) {
        if (op == NODE_RESOURCES) {
            node->mutableResourceReqs().clearList();
            for (const auto& [name, amount] : wanted) node->addResourceReq(name, amount);
            return;
        }
        node->tasks().list.traverse([&](Task* task) {
            if (parallel && task->isMaster()) return;
            task->mutableResourceReqs().clearList();
            for (const auto& [name, amount] : wanted) task->addResourceReq(name, amount);
        });
    });
    step->placementChanged();
    if (step->modifyHold()) leave_modify_hold(step);
    return Outcome();
}

// A step held for its requirements leaves that hold once they are replaced,
// and its schedd learns its new flags.
void ModifyJobInboundTransaction::leave_modify_hold(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    daemon->leaveStateQueues(step);
    step->clearFlag(Step::FLAG_MODIFY_HOLD);
    constexpr unsigned int kOtherHolds = Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD;
    if ((step->flags() & kOtherHolds) == 0 && step->state() == Step::STATE_IDLE) {
        step->dequeue_usergroup_notqueued();
        daemon->fileWithUser(step);
    }
    daemon->enterStateQueues(step);
    if (step->cm_machine) step->cm_machine->queueSchedd(new JobFlagsCommand(step));
    daemon->markQueuesChanged();
}
