// Start classes: how many tasks of other classes may already run on a
// machine for a step of a class to start there. A class's START_CLASS
// names classes (or "allclasses", every class but its exceptions) with their
// limits; a class stanza named "allclasses" gives a START_CLASS that limits
// the steps of every class, never by the tasks of the step's own class.
#include <cstdint>

#include "Hard.h"
#include "booking/MachineChunks.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "records/RunClassRec.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "job/Node.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kStartClass = 0x100000;
constexpr const char* kAllClasses = "allclasses";

bool isAllClasses(const string& name) { return stricmp(name.data(), kAllClasses) == 0; }

// The tasks of the class on the machine over the current window, and what
// the steps under test add when they count; a class the machine does not
// know is absent.
struct ClassTasks {
    bool known = false;
    int running = 0;
    int required = 0;
};

ClassTasks tasksOf(cmMachine* m, const string& class_name, bool include_requirements_space) {
    auto it = m->runclasstree.find(class_name.data());
    if (it == m->runclasstree.end() || !it->second) return {};
    ResourceAmount<int>& count = it->second->_count;
    return {true, count.getVirtual(), include_requirements_space ? count.getAmountRequirement() : 0};
}

// The cluster-wide rule: that of a class stanza named "allclasses" (the
// rule of the "default" stanza is each class's own, not the cluster's).
// The rule is looked at first: node selection asks for every machine it
// checks, and most clusters have none, while the stanza look-up locks and
// searches the configuration.
const StartClassRule* clusterRule() {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return nullptr;
    const StartClassRule* rule = cluster->getAllClassesStartclass();
    if (!rule) return nullptr;
    CvConfig* stanza = CvConfig::find_stanza(kAllClasses, CV_ClassType);
    if (!stanza) return nullptr;
    stanza->rel_ref(__PRETTY_FUNCTION__);
    return rule;
}

// Whether the cluster has a rule of its own, without the stanza look-up
// clusterRule() makes: node selection asks for every machine it checks.
bool clusterMayHaveRule() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->getAllClassesStartclass();
}

int refuse(cmStep* step, const string& reason) {
    SchedulingReasons::addReason(reason);
    dprintfx(kStartClass, "%s\n", reason.data());
    // The step's scheduling RAS record comes with the scheduling attempt;
    // until then there is none to append the reason to.
    (void)step;
    return -1;
}

}  // namespace

bool Scheduler::getStartClassConstraints(StartClassRec* start_class_rec, ClassRec* class_rec, int& allclass_constraint,
                                         int& classrec_constraint) {
    allclass_constraint = classrec_constraint = 0x7fffffff;
    if (!start_class_rec) return false;
    bool matched = false;
    UiList<string>::cursor_t cursor = nullptr;
    const int n = start_class_rec->startclass_constraint_name.size();
    for (int i = 0; i < n; ++i) {
        const string* name = start_class_rec->startclass_constraint_name.next(cursor);
        if (!name || i >= start_class_rec->startclass_constraint_val.size()) continue;
        const int value = start_class_rec->startclass_constraint_val[i];
        if (isAllClasses(*name)) {
            allclass_constraint = value;
            matched = true;
        } else if (class_rec && stricmp(name->data(), class_rec->name) == 0) {
            classrec_constraint = value;
            matched = true;
        }
    }
    return matched;
}

namespace {

// The class's rule, then the cluster's, against the machine's tasks: -1 with
// the reason listed at the first limit reached. Out of line: the check asks
// of every machine it visits, and most have no rule to weigh.
[[gnu::noinline]] int weighStartClassRules(cmStep* cm_step, ClassRec* cls, cmMachine* cm_machine,
                                           bool include_requirements_space) {
    const char* step_id = cm_step->id().data();
    const char* machine = cm_machine->name.data();
    string reason;

    if (StartClassRec* rule = cls->start_class) {
        UiList<string>::cursor_t cursor = nullptr;
        const int n = rule->startclass_constraint_name.size();
        for (int i = 0; i < n; ++i) {
            const string* name = rule->startclass_constraint_name.next(cursor);
            if (!name || i >= rule->startclass_constraint_val.size()) continue;
            const int limit = rule->startclass_constraint_val[i];
            if (isAllClasses(*name)) {
                int excepted = 0;
                UiList<string>::cursor_t except_cursor = nullptr;
                for (int k = 0; k < rule->startclass_exception_name.size(); ++k)
                    if (const string* except = rule->startclass_exception_name.next(except_cursor))
                        excepted += tasksOf(cm_machine, *except, false).running;
                const int running = cm_machine->tasks_running.getVirtual() - excepted;
                const int required =
                    include_requirements_space ? cm_machine->tasks_running.getAmountRequirement() : 0;
                if (limit <= required + running) {
                    reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d "
                                   "for \"allclasses\". Total tasks running = %d, req = %d.",
                                   step_id, machine, cls->name, limit, running, required);
                    return refuse(cm_step, reason);
                }
                continue;
            }
            const ClassTasks tasks = tasksOf(cm_machine, *name, include_requirements_space);
            if (tasks.known && limit <= tasks.running + tasks.required) {
                reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                               "class %s. Class %s tasks running = %d, req = %d.",
                               step_id, machine, cls->name, limit, name->data(), name->data(), tasks.running,
                               tasks.required);
                return refuse(cm_step, reason);
            }
        }
    }

    if (const StartClassRule* cluster = clusterRule()) {
        for (const StartClassEntry& entry : cluster->constraints) {
            if (stricmp(entry.name.data(), cls->name) == 0) continue;
            const ClassTasks tasks = tasksOf(cm_machine, entry.name, include_requirements_space);
            if (tasks.known && entry.value <= tasks.running + tasks.required) {
                reason.sprintf("Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] "
                               "constraint of %d for class %s. Class %s tasks running = %d, req = %d.",
                               step_id, machine, entry.value, entry.name.data(), entry.name.data(), tasks.running,
                               tasks.required);
                return refuse(cm_step, reason);
            }
        }
    }
    return 0;
}

}  // namespace

int Hard::checkStartClass(cmStep* cm_step, cmMachine* cm_machine, bool include_requirements_space) {
    ClassRec* cls = cm_step ? cm_step->class_rec : nullptr;
    if (!cls || !cm_machine) return 0;
    // Nothing to weigh: most classes have no rule, and most clusters none.
    if (!cls->start_class && !clusterMayHaveRule()) return 0;
    return weighStartClassRules(cm_step, cls, cm_machine, include_requirements_space);
}

int Hard::checkStartClass(cmStep* cm_step, bool include_requirements_space) {
    int result = 0;
    bool refused = false;
    cm_step->nodes().list.traverse([&](Node* node) {
        if (refused) return;
        for (const NodeMachine& at : node_machines(node)) {
            result = checkStartClass(cm_step, at.machine, include_requirements_space);
            if (result < 0) {
                refused = true;
                return;
            }
        }
    });
    return result;
}
