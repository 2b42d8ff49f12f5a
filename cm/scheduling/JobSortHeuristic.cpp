// The order in which a preemption search tries its candidates: the ones
// that free what the preemptor lacks most come first.
#include "JobSortHeuristic.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "JobStartPreemptCollection.h"
#include "TopDog.h"
#include "config/ClassRules.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvResource.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "steps/cmStep.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

// The step of a container of a supported kind, and the kind's number.
cmStep* step_of(ResourceUpdatingContainer* c, int& step_type) {
    // An unsupported kind leaves step_type as it was. For the starting and top-dog kinds the
    // number is set before the inner pointer is tested, so a null result can still come with a
    // number.
    switch (c->type()) {
        case CM_STEP:
            step_type = 1;
            return static_cast<ResourceUpdatingCMStepContainer*>(c)->getCMStep();
        case STARTING_CM_STEP: {
            step_type = 2;
            StartingCMStepContainer* entry = static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->getStartingCMStepContainer();
            return entry ? entry->cm_step : nullptr;
        }
        case TOP_DOG_STEP: {
            step_type = 3;
            TopDog* td = static_cast<ResourceUpdatingTopDogContainer*>(c)->getTopDog();
            return td ? td->cm_step : nullptr;
        }
        default:
            return nullptr;
    }
}

// Fewer preemptions first, then the one preempted longest ago, then the
// step id. A position without a step goes after those with one.
bool tie_break(StepPosition* a, StepPosition* b) {
    cmStep* sa = a->cm_step;
    cmStep* sb = b->cm_step;
    // Settles the cases with a missing step before either pointer is used. Two positions without a
    // step keep their original order by index.
    if (!sa || !sb) return sa ? true : (sb ? false : a->position < b->position);
    const int preempts_a = sa->preemptionAndHold().preempts;
    const int preempts_b = sb->preemptionAndHold().preempts;
    if (preempts_a != preempts_b) return preempts_a < preempts_b;
    if (sa->preemptStartTime() != sb->preemptStartTime()) return sa->preemptStartTime() < sb->preemptStartTime();
    // The last resort, which makes the order repeatable. Equal ids give false both ways, and the
    // stable merge then leaves the two as they were.
    return std::strcmp(sa->id().data(), sb->id().data()) < 0;
}

// First the candidates whose weight alone reaches the requirement, the
// smallest first; then the others, the largest first. Not a strict weak
// order in general (the sort copes).
template <class W>
bool weight_rule(W wa, W wb, W requirement, StepPosition* a, StepPosition* b) {
    // With a requirement of 8, the weights 3, 5, 8 and 12 come out as 8, 12, 5, 3: the closest fit
    // that is enough by itself leads, and among the insufficient ones the largest contributes
    // most.
    if (wa == wb) return tie_break(a, b);
    if (wa < requirement) return wa > wb;
    return wb < requirement || wa < wb;
}

int current_space() { return virtual_spaces().getCurrentVirtualSpace(); }

// The resource requirements of the step's first task that is not a master
// task; of the first task when every task is one.
const ResourceReqList* first_worker_requirements(cmStep* step) {
    // Both pointers are set at most once, so each keeps the first match of the traversal. The
    // result points into the task and is valid only as long as the task is; it is null for a step
    // without tasks.
    Task* first = nullptr;
    Task* worker = nullptr;
    step->nodes().list.traverse([&](Node* n) {
        n->tasks().list.traverse([&](Task* t) {
            if (!first) first = t;
            if (!worker && !t->isMaster()) worker = t;
        });
    });
    Task* chosen = worker ? worker : first;
    return chosen ? &chosen->resourceReqs() : nullptr;
}

// A missing step, task or requirement counts as 0, so such a candidate simply weighs nothing.
unsigned long requirement_of(cmStep* step, const string& name) {
    const ResourceReqList* reqs = step ? first_worker_requirements(step) : nullptr;
    CvResourceReq* req = reqs ? reqs->getResourceReq(name.data(), 0) : nullptr;
    return req ? req->amount() : 0;
}

// ---- the sorters ----

class Global_initiators_Sorter : public StepSorterImpl {
public:
    using StepSorterImpl::StepSorterImpl;
    // Weights are looked up by `position`, the candidate's index in the original list, and not by
    // its current place. That is why they need not move while the pointers are being sorted.
    bool operator()(StepPosition* a, StepPosition* b) override {
        return weight_rule(step_inits[a->position], step_inits[b->position], req_inits, a, b);
    }
    std::string sorterName() const override { return "Global_initiators_Sorter req_inits=" + std::to_string(req_inits); }
};

// Those that satisfy the predicate first, each group by the tie-break.
class Global_partition_Sorter : public Global_initiators_Sorter {
public:
    // Weights are 0 or 1 and the requirement is 1, so weight_rule puts the ones first and leaves
    // each group to the tie-break. The initiators are not filled in, because sort() sets the
    // weights.
    Global_partition_Sorter(cmStep* preemptor, const Positions& positions)
        : Global_initiators_Sorter(preemptor, positions, 1, false) {}
    // The one-argument form is the predicate that derived classes supply. The using-declaration
    // keeps the two-argument comparison from being hidden by it.
    virtual bool operator()(StepPosition* sp) = 0;
    using Global_initiators_Sorter::operator();
    // The weights are set here and not in the constructor, where a call to the predicate would not
    // reach the derived class. A candidate without a step gets 0 without being asked, so the
    // predicates may use sp->cm_step freely.
    void sort() override {
        for (StepPosition* sp : step_positions) step_inits[sp->position] = sp->cm_step && (*this)(sp) ? 1 : 0;
        StepSorterImpl::sort();
    }
    std::string getWeightString(StepPosition* sp) override { return step_inits[sp->position] ? "1" : "0"; }
    std::string sorterName() const override { return "Global_partition_Sorter req=" + std::to_string(req_inits); }
};

// Used when the user's limit on running steps is reached. Candidates are matched by record
// pointer: one step with the same record is enough to make room for one more.
class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* sp) override { return sp->cm_step->user_rec == cm_step->user_rec; }
    std::string sorterName() const override { return "UserRec_stepsRunning_Sorter req=" + std::to_string(req_inits); }
};

// The same for the group's limit on running steps.
class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* sp) override { return sp->cm_step->group_rec == cm_step->group_rec; }
    std::string sorterName() const override { return "GroupRec_stepsRunning_Sorter req=" + std::to_string(req_inits); }
};

// The same for the limit on scheduled steps, which is kept with the step's cm_machine.
class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* sp) override { return sp->cm_step->cm_machine == cm_step->cm_machine; }
    std::string sorterName() const override {
        return "Machine_stepsScheduled_Sorter req=" + std::to_string(req_inits);
    }
};

class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
public:
    using Global_partition_Sorter::Global_partition_Sorter;
    using Global_partition_Sorter::operator();
    bool operator()(StepPosition* sp) override {
        // The starting value is the one that does not match, so a candidate qualifies only when a
        // rule is found for it and that rule is PREEMPT_ALL.
        int rule = PREEMPT_ENOUGH;
        return cm_step->getPreemptRuleForStep(sp->cm_step, rule) && rule == PREEMPT_ALL;
    }
    std::string sorterName() const override { return "ALL_ENOUGH_Sorter req=" + std::to_string(req_inits); }
};

// A candidate of another user (group) never goes before anything.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    using Global_initiators_Sorter::Global_initiators_Sorter;
    // Only the user of `a` is tested, so a pair can give false in both directions. With a
    // requirement of 10, an own candidate of weight 4 and another user's of weight 12 are such a
    // pair; when merged against each other they stay as they stood.
    bool operator()(StepPosition* a, StepPosition* b) override {
        if (!a->cm_step || a->cm_step->user_rec != cm_step->user_rec) return false;
        return Global_initiators_Sorter::operator()(a, b);
    }
    std::string sorterName() const override {
        return "UserRec_tasksRunning_Sorter req_inits=" + std::to_string(req_inits);
    }
};

class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
public:
    using Global_initiators_Sorter::Global_initiators_Sorter;
    bool operator()(StepPosition* a, StepPosition* b) override {
        if (!a->cm_step || a->cm_step->group_rec != cm_step->group_rec) return false;
        return Global_initiators_Sorter::operator()(a, b);
    }
    std::string sorterName() const override {
        return "GroupRec_tasksRunning_Sorter req_inits=" + std::to_string(req_inits);
    }
};

// Keeps the comparison but counts machines, not initiators. build() sets the weights from outside
// after construction.
class NumberNodes_Sorter : public Global_initiators_Sorter {
public:
    using Global_initiators_Sorter::Global_initiators_Sorter;
    std::string sorterName() const override { return "NumberNodes_Sorter req_nodes=" + std::to_string(req_inits); }
};

// Weighs what each candidate holds of one floating resource against the
// preemptor's shortfall.
class CvResource_floating_Sorter : public StepSorterImpl {
public:
    // The base class has to fill step_inits first, because each weight is the amount per initiator
    // times the initiators: 3 units and 8 initiators weigh 24. Both factors are widened before the
    // multiplication so that it is done in 64 bits.
    CvResource_floating_Sorter(cmStep* preemptor, const Positions& positions, int total_initiators,
                               const string& resource, uint64_t shortfall)
        : StepSorterImpl(preemptor, positions, total_initiators, true),
          name(resource),
          req_res(shortfall),
          step_res(positions.size(), 0) {
        for (StepPosition* sp : positions)
            if (sp->cm_step)
                step_res[sp->position] = static_cast<uint64_t>(requirement_of(sp->cm_step, name)) *
                                         static_cast<uint64_t>(step_inits[sp->position]);
    }
    bool operator()(StepPosition* a, StepPosition* b) override {
        return weight_rule(step_res[a->position], step_res[b->position], req_res, a, b);
    }
    std::string getWeightString(StepPosition* sp) override { return std::to_string(step_res[sp->position]); }
    std::string sorterName() const override {
        return std::string("CvResource_floating_Sorter name=") + name.data() + " req=" + std::to_string(req_res);
    }

private:
    string name;
    // What the preemptor lacks, not its whole demand. A candidate holding at least this much is
    // enough by itself.
    uint64_t req_res;
    std::vector<uint64_t> step_res;
};

}  // namespace

// ---- positions and the bounded sort ----

StepPosition::StepPosition(ResourceUpdatingContainer* container, int index) : ruc(container), position(index) {
    if (!container) return;
    ResourceUpdatingContainer* source = container;
    // The first member stands for the whole list when it is weighed, and it must be a running or
    // starting step. `ruc` keeps the list itself, so its members are moved as one.
    if (container->type() == LIST) {
        const auto& members = static_cast<ResourceUpdatingContainerList*>(container)->getMembers();
        source = members.empty() ? nullptr : members.front();
        if (!source || (source->type() != CM_STEP && source->type() != STARTING_CM_STEP)) {
            dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
            return;
        }
    }
    cm_step = step_of(source, step_type);
    // The position is kept even without a step. Leaving it out would shift the indexes that tie
    // positions to weights and containers.
    if (!cm_step) dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
}

// std::sort has undefined behaviour when the comparison is not a strict weak order. Here the
// comparison only chooses which of two runs supplies the next item, so an inconsistent answer can
// affect the order but can neither lose nor double an item. The sort is stable, as the right-hand
// item wins only when it goes before the left-hand one.
void boundedSort(std::vector<StepPosition*>& items, const std::function<bool(StepPosition*, StepPosition*)>& goes_before) {
    const size_t n = items.size();
    if (n < 2) return;
    std::vector<StepPosition*> buffer(n);
    // Bottom-up: runs of `width` merged pairwise; each merge reads only
    // inside its two runs and writes exactly their length.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            // Both ends are cut off at n. With 5 items and width 2, the last run starts at 4 and
            // has mid and hi at 5, so its single item is copied across unchanged.
            const size_t mid = std::min(lo + width, n);
            const size_t hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, out = lo;
            while (i < mid && j < hi) buffer[out++] = goes_before(items[j], items[i]) ? items[j++] : items[i++];
            while (i < mid) buffer[out++] = items[i++];
            while (j < hi) buffer[out++] = items[j++];
        }
        // The merged pass becomes the input of the next one, and after the last pass the result is
        // in `items`.
        items.swap(buffer);
    }
}

// Weights are indexed by position, so the positions must run from 0 to positions.size() - 1, as
// build() numbers them. With fill_initiators false they stay 0 until sort() or setWeight changes
// them.
StepSorterImpl::StepSorterImpl(cmStep* preemptor, const Positions& positions, int requirement, bool fill_initiators)
    : StepSorter(preemptor, positions), req_inits(requirement), step_inits(positions.size(), 0) {
    if (!fill_initiators) return;
    for (StepPosition* sp : positions)
        if (sp->cm_step) step_inits[sp->position] = JobSortHeuristic::totalInitiators(sp->cm_step);
}

void StepSorterImpl::sort() {
    // The call is virtual, so the comparison of the actual sorter is used.
    boundedSort(step_positions, [this](StepPosition* a, StepPosition* b) { return (*this)(a, b); });
}

// A diagnostic for a sorter's order, cubic in the candidates: never called
// by the ordering itself.
void StepSorterImpl::analyze() {
    for (StepPosition* sp : step_positions) {
        if (!sp->cm_step) continue;
        dprintfx(D_ALWAYS, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
                 sp->cm_step->id().data(), sp->position, getWeightString(sp).c_str(),
                 sp->cm_step->preemptionAndHold().preempts, static_cast<int>(sp->cm_step->preemptStartTime()));
    }
    // Looks for triples where a goes before b and b before c, but a not before c. Partition
    // sorters have their weights only after sort(), so before that the check sees nothing but
    // zeros.
    for (StepPosition* a : step_positions)
        for (StepPosition* b : step_positions)
            for (StepPosition* c : step_positions)
                if ((*this)(a, b) && (*this)(b, c) && !(*this)(a, c))
                    dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", a->position,
                             b->position, c->position, a->position, c->position);
}

// ---- the heuristic ----

int JobSortHeuristic::totalInitiators(cmStep* step) {
    // Uses the largest number of instances, so for a variable count this is the upper bound. Nodes
    // with 4 initiators on 8 machines and 1 on 2 give 32 + 2 = 34.
    int total = 0;
    step->nodes().list.traverse([&total](Node* n) { total += n->initiatorCount(0) * n->maxInstances(); });
    return total;
}

int JobSortHeuristic::machinesOccupied(cmStep* step) {
    int total = 0;
    step->nodes().list.traverse([&total](Node* n) { total += n->machineCount(); });
    return total;
}

// Seeding from the clock varies the mix of sorters from one search to another. The constructor
// with an explicit seed makes a mix repeatable.
JobSortHeuristic::JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* containers)
    : JobSortHeuristic(preemptor, containers, static_cast<unsigned>(time(nullptr))) {}

JobSortHeuristic::JobSortHeuristic(cmStep* preemptor, std::vector<ResourceUpdatingContainer*>* containers,
                                   unsigned seed)
    : cm_step(preemptor), resource_containers(containers), generator(seed) {
    // With fewer than two containers there is nothing to order, so no positions or sorters are
    // made, and sort() returns early on the same test.
    if (!cm_step || !resource_containers || resource_containers->size() < 2) return;
    build();
}

// Positions and sorters are owned here. The containers and their vector are not, so they are left
// alone.
JobSortHeuristic::~JobSortHeuristic() {
    for (StepPosition* sp : step_positions) delete sp;
    for (StepSorter* s : step_sorters) delete s;
}

// Sorts only the one sorter and does not touch the container vector. An index past the end gives
// an empty list. The index refers to the current order of step_sorters, which sort() may have
// changed.
std::vector<std::string> JobSortHeuristic::sorterOrder(size_t i) {
    std::vector<std::string> names;
    if (i >= step_sorters.size()) return names;
    step_sorters[i]->sort();
    for (auto it = step_sorters[i]->begin(); it != step_sorters[i]->end(); ++it) names.push_back((*it)->ruc->name());
    return names;
}

std::vector<std::string> JobSortHeuristic::sorterNames() const {
    std::vector<std::string> names;
    for (StepSorter* s : step_sorters) names.push_back(s->sorterName());
    return names;
}

void JobSortHeuristic::build() {
    // Each position remembers its index in the vector. This comes before any sorter is made,
    // because the sorters size their weight arrays by the number of positions.
    for (size_t i = 0; i < resource_containers->size(); ++i)
        step_positions.push_back(new StepPosition((*resource_containers)[i], static_cast<int>(i)));
    dprintfx(D_CM, "BF PR: JSH for %s:\n", cm_step->id().data());

    // A coscheduled step is ordered by the preempt rule alone; limits, resources and machine
    // counts are not looked at.
    if (cm_step->stepVars().coschedule()) {
        step_sorters.push_back(new ALL_ENOUGH_Sorter(cm_step, step_positions));
        return;
    }
    const int total = totalInitiators(cm_step);
    dprintfx(D_CM, "BF PR: JSH - Need in total %d initiators\n", total);
    addGlobalLimitSorters(total);
    if (step_sorters.empty()) dprintfx(D_CM, "BF PR: JSH - no global constraints found\n");

    if (cm_step->mode() == Step::QUAZEL) {
        // Quazel blocks are not placed by this scheduler yet; their steps
        // are ordered by machines like the others.
        static std::atomic<bool> told{false};
        // exchange() returns the old value in one atomic step, so the message appears once per
        // process even if several threads get here together.
        if (!told.exchange(true))
            dprintfx(D_ALWAYS, "BF PR: JSH - Quazel steps are ordered by machines, not by compute nodes\n");
    }
    // This sorter and the one by machines are added whether or not a limit is in the way, so
    // sort() has candidates in a definite order even when no global constraint was found.
    step_sorters.push_back(new ALL_ENOUGH_Sorter(cm_step, step_positions));
    int requested = 0;
    cm_step->nodes().list.traverse([&requested](Node* n) { requested += n->maxInstances(); });
    // The requirement is the number of machines the preemptor asks for, and the weights set below
    // are the machines each candidate occupies, so both sides are in the same unit.
    auto* nodes = new NumberNodes_Sorter(cm_step, step_positions, requested, false);
    for (StepPosition* sp : step_positions)
        if (sp->cm_step) nodes->setWeight(sp->position, machinesOccupied(sp->cm_step));
    step_sorters.push_back(nodes);
}

// Adds a sorter only for a limit that really stands in the preemptor's way. A missing record or a
// negative maximum sets no limit. Usage is read for the current virtual space.
void JobSortHeuristic::addGlobalLimitSorters(int total) {
    const int v = current_space();
    UserRec* user = cm_step->user_rec;
    GroupRec* group = cm_step->group_rec;
    cmMachine* schedd = cm_step->cm_machine;
    // Equality counts as too many, because the preemptor would be one more: with a maximum of 5
    // and 5 running, a step has to go first.
    if (user && user->max_steps_running >= 0 && user->steps_running.getVirtual(v) >= user->max_steps_running) {
        dprintfx(D_CM, "BF PR: JSH - too many user_rec->steps_running\n");
        step_sorters.push_back(new UserRec_stepsRunning_Sorter(cm_step, step_positions));
    }
    if (group && group->max_steps_running >= 0 && group->steps_running.getVirtual(v) >= group->max_steps_running) {
        dprintfx(D_CM, "BF PR: JSH - too many group_rec->steps_running\n");
        step_sorters.push_back(new GroupRec_stepsRunning_Sorter(cm_step, step_positions));
    }
    if (schedd && schedd->max_steps_scheduled >= 0 &&
        schedd->steps_scheduled.getVirtual(v) >= schedd->max_steps_scheduled) {
        dprintfx(D_CM, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        step_sorters.push_back(new Machine_stepsScheduled_Sorter(cm_step, step_positions));
    }
    if (user && user->max_total_tasks >= 0) {
        // The number of tasks by which the preemptor would exceed the maximum. With 16 needed, 40
        // in use and a maximum of 50, it is 6, and a candidate with at least 6 initiators is
        // enough alone. Zero or less means it fits.
        const int need = total + user->cur_total_tasks.getVirtual(v) - user->max_total_tasks;
        if (need > 0) {
            dprintfx(D_CM, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", need);
            step_sorters.push_back(new UserRec_tasksRunning_Sorter(cm_step, step_positions, need, true));
        }
    }
    if (group && group->max_total_tasks >= 0) {
        const int need = total + group->cur_total_tasks.getVirtual(v) - group->max_total_tasks;
        if (need > 0) {
            dprintfx(D_CM, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", need);
            step_sorters.push_back(new GroupRec_tasksRunning_Sorter(cm_step, step_positions, need, true));
        }
    }
    addFloatingResourceSorters(total);
}

void JobSortHeuristic::addFloatingResourceSorters(int total) {
    // The amounts of the first worker task are applied to all of the step's initiators, the same
    // reading that requirement_of uses for the candidates.
    const ResourceReqList* reqs = first_worker_requirements(cm_step);
    CvCluster* cluster = CvConfig::this_cluster;
    if (!reqs || !cluster) return;
    reqs->list.traverse([&](CvResourceReq* req) {
        if (!req->isFloatingResource()) return;
        // A resource that the cluster does not have cannot be weighed and gets no sorter.
        CvResource* res = cluster->getResource(req->name(), 0);
        if (!res) return;
        const uint64_t need = static_cast<uint64_t>(total) * static_cast<uint64_t>(req->amount());
        const uint64_t available = res->availableVirtual();
        // Returning here also keeps the unsigned subtraction below from wrapping round. With 16
        // initiators at 2 each and 20 available, 32 are needed and the sorter gets a shortfall of
        // 12.
        if (available >= need) return;
        dprintfx(D_CM, "BF PR: JSH - too many CvResource(%s) used (need %lld, but %lld is available)\n",
                 req->name().data(), static_cast<long long>(need), static_cast<long long>(available));
        step_sorters.push_back(
            new CvResource_floating_Sorter(cm_step, step_positions, total, req->name(), need - available));
    });
}

// Mixes the sorters' orders into one and writes it back to the caller's vector. If one sorter
// lists 2, 0, 1 and another 0, 2, 1, drawing the first and then the second twice gives 2, 0, 1.
// The chosen marks are never cleared, so a second call leaves the vector as it is.
void JobSortHeuristic::sort() {
    if (!resource_containers || resource_containers->size() < 2 || step_positions.empty()) return;
    dprintfx(D_CM, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n",
             static_cast<int>(step_positions.size()), static_cast<int>(step_sorters.size()));
    // cursors[k] belongs to step_sorters[k], so the two vectors have to be rearranged together.
    std::vector<StepSorter::Positions::const_iterator> cursors;
    for (StepSorter* s : step_sorters) {
        dprintfx(D_SCHED, "BF PR: JSH - StepSorter = %s\n", s->sorterName().c_str());
        s->sort();
        cursors.push_back(s->begin());
    }
    std::vector<StepPosition*> order;
    order.reserve(step_positions.size());
    size_t active = step_sorters.size();
    while (order.size() < step_positions.size() && active > 0) {
        // Each turn goes to a sorter drawn at random, so that no single shortage decides the whole
        // order. With one sorter left nothing is drawn.
        const size_t j = active > 1 ? generator() % active : 0;
        StepSorter* sorter = step_sorters[j];
        while (cursors[j] != sorter->end() && (*cursors[j])->chosen) ++cursors[j];
        // The sorter's remaining candidates had already been taken through others. It changes
        // places with the last active one and `active` drops, so it is not drawn again; the turn
        // yields no candidate.
        if (cursors[j] == sorter->end()) {
            // The exhausted sorter leaves the active range.
            --active;
            if (j != active) {
                std::swap(step_sorters[j], step_sorters[active]);
                std::swap(cursors[j], cursors[active]);
            }
            continue;
        }
        StepPosition* next = *cursors[j]++;
        // The mark sits on the position object that the sorters share, so the others pass over
        // this candidate when their cursors reach it.
        next->chosen = true;
        order.push_back(next);
    }
    // Whatever the sorters did not supply is added in its original order. Without this a container
    // could be missing from the new order while its old place is overwritten.
    for (StepPosition* sp : step_positions)
        if (!sp->chosen) {
            sp->chosen = true;
            order.push_back(sp);
        }
    // The pointers come from `ruc`, saved when the positions were made, so overwriting the vector
    // in place loses none. The vector must not have shrunk since construction.
    for (size_t i = 0; i < order.size(); ++i) {
        (*resource_containers)[i] = order[i]->ruc;
        dprintfx(D_CM, "BF PR: JSH [%d] = %s\n", static_cast<int>(i), order[i]->ruc->name());
    }
}
