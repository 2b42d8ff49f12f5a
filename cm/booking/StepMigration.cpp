// The step's side of a migration: the migration nodes that stand for the
// work to move and the machines each may move to, the machines booked for
// them, a machine taking another's place once its move succeeded, and
// giving everything back at the end.
//
// A migration node is a copy of the step node it moves work from. While the
// migration runs its machines are the new machines booked for it, and the
// step's run machines end with them. When one move succeeds, the new
// machine and the old one trade places: the step's node and run machines
// take the new machine, the migration node and the tail of the run machines
// the old one, so that the end of the migration gives back the machines
// the step left.
#include <algorithm>
#include <utility>

#include "MachineChunks.h"
#include "PreemptResourcesTracker.h"
#include "machines/cmMachine.h"
#include "steps/cmJob.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr const char* kCreateLabel = "int cmStep::createMigrationNodes(Vector<string>&, Vector<string>&)";
// A node_qualified value no node's place in the placement order reaches.
constexpr int kNeverQualified = 4095;

cmMachine* find_cm_machine(const string& name, const char* label) {
    Machine* m = Machine::find_machine(name.data());
    auto* found = dynamic_cast<cmMachine*>(m);
    if (m && !found) m->rel_ref(label);
    return found;
}

bool on_run_machines(cmMachine* m, cmStep* step) {
    cmStep* listed = m->runningstepstree.find_r(step);
    if (!listed) return false;
    listed->rel_ref(nullptr);
    return true;
}

// The name of the node's machine that `wanted` names, or empty.
string node_machine_named(Node* node, const string& wanted) {
    for (NodeMachineUsage* usage : node->machineUsages())
        if (Machine::nameCompare(usage->machineName().data(), wanted.data()) == 0) return usage->machineName();
    return string();
}

// A migration node for the machines `machines` of `source`: the same tasks
// (shared), requirements and consumables, as many instances as machines.
Node* copy_for_migration(Node* source, Step* step, int machines) {
    auto* node = new Node;
    node->name(source->name());
    node->instances(machines, machines);
    node->requirements(source->requirements());
    node->preferences(source->preferences());
    node->hostListIndex(source->hostListIndex());
    node->step(step);
    source->tasks().list.traverse([node](Task* task) { node->addTask(task); });
    source->resourceReqs().list.traverse([node](CvResourceReq* req) {
        if (req) node->addResourceReq(req->name(), req->amount());
    });
    return node;
}

// Moves `from`'s usage of `machine` to `to` as a usage of `replacement`,
// with its instance count and CPU choices; nothing when `from` has none.
void move_usage(Node* from, const string& machine, Node* to, const string& replacement) {
    NodeMachineUsage* usage = from->machineUsage(machine);
    if (!usage) return;
    NodeMachineUsage* moved = to->addMachine(replacement, usage->count());
    moved->assignAffinityUsages(usage->affinityUsages());
    if (usage->machineCpuUsage()) moved->machineCpuUsage(usage->machineCpuUsage());
    from->removeMachine(machine);
}

// A machine dropped from the step's run machines no longer lists it among
// the steps that run there, unless it is still one of them.
void forget_unless_run_machine(cmMachine* m, cmStep* step) {
    for (int k = 0; k < step->num_nodes; ++k)
        if (step->runMachine(k) == m) return;
    lockMachineWrite(m->machine_lock(), m->name.data(), __func__, __LINE__);
    m->runningstepstree.dequeue(step);
    unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
}

// What the machines of the step's migration nodes hold of the shared
// counters the step's record holds.
cmStep::SharedCounts migration_machines_share(cmStep& step) {
    std::vector<cmMachine*> machines;
    step.getMigrationMachines(machines);
    std::sort(machines.begin(), machines.end());
    machines.erase(std::unique(machines.begin(), machines.end()), machines.end());
    cmStep::SharedCounts share;
    for (cmMachine* m : machines) {
        const cmStep::BookingTable& bookings = step.booking().machine_bookings;
        auto found = bookings.find(m);
        if (found != bookings.end()) found->second.shared.addTo(share);
    }
    return share;
}

void set_machine_bit(BitVector*& set, int index) {
    if (index < 0) return;
    if (!set) set = new BitVector(index + 1, 0);
    if (index >= set->size()) set->resize(index + 1);
    set->set(index);
}

}  // namespace

void cmStep::clearMigrationNodes() {
    if (!_migration) return;
    _migration->migration_nodes.clearList();
    // clearList stops at an empty link; a list of migration nodes has none.
    _migration->migration_sources.clear();
}

int cmStep::createMigrationNodes(Vector<string>& from, Vector<string>& to) {
    Migration& mig = migrationForWrite();
    std::vector<cmMachine*> targets;
    int result = 0;
    if (to.size() > 0) {
        std::vector<string> names;
        for (int i = 0; i < to.size(); ++i) names.push_back(to[i]);
        to.clear();
        for (const string& name : names) {
            if (cmMachine* m = find_cm_machine(name, kCreateLabel))
                targets.push_back(m);
            else
                to.insert(name);
        }
        if (to.size() > 0) {
            result = 1;
        } else {
            for (cmMachine* m : targets) {
                lockMachineRead(m->machine_lock(), m->name.data(), __func__, __LINE__);
                if (on_run_machines(m, this)) to.insert(m->name);
                unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
            }
            if (to.size() > 0) result = 2;
        }
    }

    if (result == 0) {
        // The nodes that run on the machines to leave, each with the names
        // it takes out of the from-list.
        clearMigrationNodes();
        std::vector<bool> used(static_cast<size_t>(from.size()), false);
        int index = 0;
        UiLink<Node>* link = nullptr;
        for (Node* node = cmGetFirstNode(link); node; node = cmGetNextNode(link), ++index) {
            MigrationSource source;
            source.node_index = index;
            for (int i = 0; i < from.size(); ++i) {
                const string name = node_machine_named(node, from[i]);
                if (name.length() == 0) continue;
                if (std::find(source.machines.begin(), source.machines.end(), name) == source.machines.end())
                    source.machines.push_back(name);
                used[static_cast<size_t>(i)] = true;
            }
            if (source.machines.empty()) continue;
            mig.migration_nodes.insert_last(copy_for_migration(node, this, static_cast<int>(source.machines.size())));
            mig.migration_sources.push_back(std::move(source));
        }
        Vector<string> left(0, 5);
        for (int i = 0; i < from.size(); ++i)
            if (!used[static_cast<size_t>(i)]) left.insert(from[i]);
        from = left;
        if (from.size() > 0) {
            clearMigrationNodes();
            result = 3;
        }
    }

    if (result == 0) {
        for (BitVector*& set : mig.step_vector_for_migration) {
            delete set;
            set = nullptr;
        }
        mig.migration_map.clear();
        const bool geometry = taskGeometry().length() > 0;
        mig.step_vector_for_migration.assign(mig.migration_sources.size(), nullptr);
        for (size_t i = 0; i < mig.migration_sources.size(); ++i) {
            const int j = mig.migration_sources[i].node_index;
            const size_t copied = geometry ? 0 : static_cast<size_t>(j);
            if (copied < step_vector.size() && step_vector[copied])
                mig.step_vector_for_migration[i] = new BitVector(*step_vector[copied]);
            if (geometry) {
                auto at = std::find(task_ordering.begin(), task_ordering.end(), j);
                const int position = at == task_ordering.end() ? -1 : static_cast<int>(at - task_ordering.begin());
                mig.migration_map.emplace(position, static_cast<int>(i));
            }
        }
        auto keep_out = [this, &mig, geometry](cmMachine* m) {
            if (!m || m->index_number < 0) return;
            for (BitVector* set : mig.step_vector_for_migration)
                if (set) set->clear(m->index_number);
            if (!geometry) return;
            const auto at = static_cast<size_t>(m->index_number);
            if (node_qualified.size() <= at) node_qualified.resize(at + 1, -1);
            node_qualified[at] = kNeverQualified;
        };
        if (targets.empty()) {
            for (int k = 0; k < num_nodes; ++k) keep_out(runMachine(k));
            if (interactive() && cm_job) {
                if (cmMachine* host = find_cm_machine(cm_job->submitHost(), kCreateLabel)) {
                    keep_out(host);
                    host->rel_ref(kCreateLabel);
                }
            }
        } else {
            for (BitVector*& set : mig.step_vector_for_migration) {
                if (set) set->reset(0);
                for (cmMachine* m : targets) set_machine_bit(set, m->index_number);
            }
        }
    }

    for (cmMachine* m : targets) m->rel_ref(kCreateLabel);
    return result;
}

void cmStep::book_migration_machines() {
    std::vector<cmMachine*> machines;
    getMigrationMachines(machines);
    // The tracker adds what it takes of the shared counters to the step's
    // record, each machine's part to that machine's booking.
    PreemptResourcesTracker::lockMachinesOf(machines);
    PreemptResourcesTracker::decreaseRealResourcesBy(this, PreemptResourcesTracker::TERMINATE, true);
    PreemptResourcesTracker::unlockMachinesOf(machines);
    if (isNotShared()) assignCpuUsages(true);
}

void cmStep::getMigrationMachines(std::vector<cmMachine*>& machines) {
    machines.clear();
    UiLink<Node>* link = nullptr;
    for (Node* node = cmGetFirstNode(link, true); node; node = cmGetNextNode(link, true))
        for (const NodeMachine& nm : node_machines(node)) machines.push_back(nm.machine);
}

int cmStep::replaceMigrationMachine(const string& old_name, const string& new_name) {
    static const char* const fn = "int cmStep::replaceMigrationMachine(String&, String&)";
    dprintfx(D_CKPT, "%s: Replacing machine %s with machine %s for step %s\n", fn, old_name.data(),
             new_name.data(), id().data());
    cmMachine* old_machine = find_cm_machine(old_name, fn);
    cmMachine* new_machine = find_cm_machine(new_name, fn);
    if (!old_machine || !new_machine) {
        dprintfx(D_ALWAYS, "%s: machine %s is not a machine of the cluster; step %s keeps its machines.\n", fn,
                 (old_machine ? new_name : old_name).data(), id().data());
        if (old_machine) old_machine->rel_ref(fn);
        if (new_machine) new_machine->rel_ref(fn);
        return -1;
    }
    if (old_machine == new_machine) {
        old_machine->rel_ref(fn);
        new_machine->rel_ref(fn);
        return 0;
    }
    // Two replacements of opposite pairs may run at once: the lower index
    // is always locked first.
    cmMachine* first = old_machine->index_number <= new_machine->index_number ? old_machine : new_machine;
    cmMachine* second = first == old_machine ? new_machine : old_machine;
    lockMachineWrite(first->machine_lock(), first->name.data(), fn, __LINE__);
    lockMachineWrite(second->machine_lock(), second->name.data(), fn, __LINE__);

    // The step's nodes take the new machine; the migration nodes that held
    // it hold the machine left instead.
    UiLink<Node>* link = nullptr;
    for (Node* node = cmGetFirstNode(link); node; node = cmGetNextNode(link)) {
        NodeMachineUsage* usage = node->machineUsage(old_machine);
        if (!usage) continue;
        const string left = usage->machineName();
        // The CPUs chosen on the new machine were chosen for the migration
        // node; the machine left keeps its own choice on the migration node.
        UiLink<Node>* mlink = nullptr;
        Node* migration = nullptr;
        for (Node* n = cmGetFirstNode(mlink, true); n && !migration; n = cmGetNextNode(mlink, true))
            if (n->machineUsage(new_machine)) migration = n;
        if (migration) {
            const string taken = migration->machineUsage(new_machine)->machineName();
            Node parked;
            move_usage(migration, taken, &parked, taken);
            move_usage(node, left, migration, left);
            move_usage(&parked, taken, node, taken);
        } else {
            move_usage(node, left, node, new_machine->name);
        }
    }

    int i = -1;
    int j = -1;
    for (int k = 0; k < num_nodes; ++k) {
        if (i < 0 && runMachine(k) == old_machine) i = k;
        if (runMachine(k) == new_machine) j = k;
    }
    if (i >= 0) setRunMachine(i, new_machine);
    if (j >= 0) setRunMachine(j, old_machine);
    if (i == 0) {
        old_machine->runningstepspath.dequeue(this);
        new_machine->runningstepspath.enqueue(this);
        first_run_mach = runMachine(0);
    }
    // The step runs on the new machine; the one it left drops it with the
    // end of the migration, or now when no run machine holds it any more.
    if (i >= 0 && j < 0) old_machine->runningstepstree.dequeue(this);
    new_machine->runningstepstree.enqueue(this);

    unlockMachine(second->machine_lock(), second->name.data(), fn, __LINE__);
    unlockMachine(first->machine_lock(), first->name.data(), fn, __LINE__);
    old_machine->rel_ref(fn);
    new_machine->rel_ref(fn);
    return 0;
}

void cmStep::freeMigrationResource() {
    // The migration nodes hold the machines the step leaves: those it was
    // booked on for the migration, or, where a move succeeded, the ones it
    // moved from. Their part of the shared counters leaves the step's
    // record with them, and the step keeps exactly its run machines' part.
    const SharedCounts leaving = migration_machines_share(*this);
    bookingForWrite().record_booking.add(leaving, -1);
    release_shared_counters(leaving);
    do_decrement_count_work_items(true);
    int removed = 0;
    bool had_nodes = false;
    UiLink<Node>* link = nullptr;
    for (Node* node = cmGetFirstNode(link, true); node; node = cmGetNextNode(link, true)) {
        had_nodes = true;
        removed += node->machineCount();
        node->removeMachines();
    }
    if (had_nodes) {
        const int dropped = std::min(removed, num_nodes);
        std::vector<cmMachine*> left;
        for (int k = num_nodes - dropped; k < num_nodes; ++k) {
            if (k >= run_mach_count || !run_mach) continue;
            if (run_mach[k]) left.push_back(run_mach[k]);
            run_mach[k] = nullptr;
        }
        num_nodes -= dropped;
        first_run_mach = runMachine(0);
        for (cmMachine* m : left) forget_unless_run_machine(m, this);
    }
    clearMigrationNodes();
    migration_in_progress = 0;
}
