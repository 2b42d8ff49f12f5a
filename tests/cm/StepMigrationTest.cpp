// The step's migration operations on step objects: the migration nodes and
// the machines each may move to, the machines booked for them, one machine
// taking another's place, and giving the migration back.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "RecordsFixture.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "steps/cmJob.h"
#include "util/BitVector.h"

namespace {

std::vector<std::string> names_of(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].data());
    return out;
}

// Builds a fresh Vector for each call, which matters because createMigrationNodes changes the
// lists it is given.
Vector<string> vec(const std::vector<std::string>& names) {
    Vector<string> v(0, 5);
    for (const std::string& n : names) v.insert(string(n.c_str()));
    return v;
}

// Returns a set, so comparisons ignore the order in which the node holds its machines.
std::set<std::string> machines_of(Node* node) {
    std::set<std::string> out;
    for (NodeMachineUsage* u : node->machineUsages()) out.insert(u->machineName().data());
    return out;
}

// Passing true walks the migration nodes instead of the step's ordinary ones; link keeps the
// position between calls. The result keeps the walk's order, on which the tests rely when they
// index it.
std::vector<Node*> migration_nodes(cmStep* step) {
    std::vector<Node*> out;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link, true); n; n = step->cmGetNextNode(link, true)) out.push_back(n);
    return out;
}

}  // namespace

// Machines "mg0".."mg9"; the step of ann runs node A on mg0 and mg1 and node
// B on mg2. A's machines may be mg0..mg5, B's mg2..mg7.
class StepMigrationTest : public RecordsFixture {
protected:
    // Entry 0 of step_vector belongs to node A and entry 1 to node B, matching the order of the
    // addNode calls. The runOn loop puts mg0, mg1 and mg2 at run positions 0 to 2, and only mg0,
    // the first machine, also lists the step in runningstepspath.
    void SetUp() override {
        RecordsFixture::SetUp();
        startWith("SCHEDULER_TYPE = BACKFILL\n");
        for (int i = 0; i < 10; ++i) machine(i);
        step = newStep("m.1.0", Step::STATE_RUNNING);
        step->addNode(node({0, 1}));
        step->addNode(node({2}));
        step->step_vector = {bits(0, 5), bits(2, 7)};
        for (int i = 0; i < 3; ++i) runOn(i);
        step->first_run_mach = machine(0);
        machine(0)->runningstepspath.enqueue(step);
    }

    // The reference from the lookup is given back at once, so callers get a borrowed pointer and
    // must not release it. Repeated calls for one index are expected to give the same pointer,
    // since the tests compare machines by address.
    cmMachine* machine(int i) {
        const std::string name = "mg" + std::to_string(i);
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr);
        m->rel_ref(nullptr);
        return m;
    }
    std::string name(int i) { return machine(i)->name.data(); }
    // The single task added here is what the tests later look for, through initiatorCount, in the
    // migration node copied from this one.
    Node* node(const std::vector<int>& on) {
        auto* n = new Node;
        n->addTask(new Task);
        for (int i : on) n->addMachine(machine(i)->name);
        return n;
    }
    // The machines of indexes from..to (machines mg<from>..mg<to>).
    BitVector* bits(int from, int to) {
        auto* v = new BitVector(64, 0);
        // The bit is the machine's index_number, which need not equal the number in its name.
        for (int i = from; i <= to; ++i) v->set(machine(i)->index_number);
        return v;
    }
    // Appends to the run machines: the old num_nodes is the position and is then counted up, so
    // with three machines held, mg5 lands at position 3.
    void runOn(int i) {
        step->setRunMachine(step->num_nodes++, machine(i));
        machine(i)->runningstepstree.enqueue(step);
    }
    // The machines of mg0..mg9 set in `v`.
    std::vector<int> members(const BitVector* v) {
        // The reverse of bits, limited to mg0..mg9; a null vector gives an empty list.
        std::vector<int> out;
        for (int i = 0; i < 10; ++i)
            if (v && v->test(machine(i)->index_number)) out.push_back(i);
        return out;
    }
    // What the booking of a migration gives a migration node.
    void book(Node* n, int i) {
        n->addMachine(machine(i)->name);
        runOn(i);
    }
    // find_r hands out a reference with the step it finds, so it is released before answering;
    // only the comparison with null is used afterwards.
    bool runsOn(int i) {
        cmStep* s = machine(i)->runningstepstree.find_r(step);
        if (s) s->rel_ref(nullptr);
        return s != nullptr;
    }
    // Lists machine numbers by run position, so the order matters to callers. A position holding
    // null or a machine outside mg0..mg9 adds nothing.
    std::vector<int> runMachines() {
        std::vector<int> out;
        for (int k = 0; k < step->num_nodes; ++k)
            for (int i = 0; i < 10; ++i)
                if (step->runMachine(k) == machine(i)) out.push_back(i);
        return out;
    }

    cmStep* step = nullptr;
};

TEST_F(StepMigrationTest, TheResultNamesWhatIsWrongAndBuildsNodesOnlyWhenNothingIs) {
    struct Case {
        const char* what;
        std::vector<std::string> from, to;
        int result;
        std::vector<std::string> from_left, to_left;
        // Per migration node, the machines it replaces.
        std::vector<std::vector<std::string>> replaces;
    };
    // On success both lists come back empty. Results 1 and 2 leave the list of machines to leave
    // untouched and cut the other down to the offending names: {"mg5", "nosuch", "ghost"} becomes
    // {"nosuch", "ghost"}. Result 3 cuts down the first list instead, so {"mg0", "mg9"} becomes
    // {"mg9"}.
    const std::vector<Case> cases = {
        {"one machine of a node", {"mg1"}, {}, 0, {}, {}, {{"mg1"}}},
        {"a machine of each node, in node order", {"mg2", "mg0"}, {}, 0, {}, {}, {{"mg0"}, {"mg2"}}},
        {"both machines of a node make one node", {"mg0", "mg1"}, {"mg8"}, 0, {}, {}, {{"mg0", "mg1"}}},
        {"unknown machines to go to", {"mg0"}, {"mg5", "nosuch", "ghost"}, 1, {"mg0"}, {"nosuch", "ghost"}, {}},
        {"a machine to go to the step runs on", {"mg0"}, {"mg6", "mg1"}, 2, {"mg0"}, {"mg1"}, {}},
        {"a machine to leave the step does not run on", {"mg0", "mg9"}, {}, 3, {"mg9"}, {}, {}},
        {"an unknown machine to leave", {"ghost", "mg2"}, {}, 3, {"ghost"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A migration built before: results 1 and 2 leave it as it was.
        Vector<string> before_from = vec({"mg2"}), before_to;
        ASSERT_EQ(step->createMigrationNodes(before_from, before_to), 0);
        Vector<string> from = vec(c.from), to = vec(c.to);
        EXPECT_EQ(step->createMigrationNodes(from, to), c.result);
        EXPECT_EQ(names_of(from), c.from_left);
        EXPECT_EQ(names_of(to), c.to_left);
        std::vector<std::vector<std::string>> replaces;
        for (const cmStep::MigrationSource& s : step->migration().migration_sources) {
            std::vector<std::string> names;
            for (const string& n : s.machines) names.emplace_back(n.data());
            replaces.push_back(names);
        }
        // Result 3 goes to the other branch with an empty replaces, so there the earlier migration
        // for mg2 must be gone, unlike after results 1 and 2.
        if (c.result == 1 || c.result == 2) {
            EXPECT_EQ(replaces, (std::vector<std::vector<std::string>>{{"mg2"}}));
            EXPECT_EQ(migration_nodes(step).size(), 1u);
        } else {
            EXPECT_EQ(replaces, c.replaces);
            ASSERT_EQ(migration_nodes(step).size(), c.replaces.size());
            for (size_t i = 0; i < c.replaces.size(); ++i) {
                Node* n = migration_nodes(step)[i];
                // One instance per machine replaced: leaving mg0 and mg1 together gives a single
                // node that needs two.
                EXPECT_EQ(n->minInstances(), static_cast<int>(c.replaces[i].size()));
                EXPECT_EQ(n->machineCount(), 0) << "a migration node starts without machines";
                EXPECT_EQ(n->initiatorCount(0), 1) << "it runs the tasks of the node it was copied from";
            }
        }
    }
}

TEST_F(StepMigrationTest, EachNodeMayMoveWhereItsNodeCouldRunButNotWhereTheStepRuns) {
    struct Case {
        const char* what;
        bool interactive;
        std::vector<std::string> to;
        std::vector<int> first, second;
    };
    // Node A may use mg0..mg5 and the step holds mg0..mg2, which leaves 3, 4 and 5; node B's
    // mg2..mg7 leaves 3 to 7. The submitting host mg4 then drops out of both for the interactive
    // job. Naming mg8 and mg9 overrides the vectors, although neither node listed them.
    const std::vector<Case> cases = {
        {"no machines to go to", false, {}, {3, 4, 5}, {3, 4, 5, 6, 7}},
        {"an interactive job keeps off its submitting host", true, {}, {3, 5}, {3, 5, 6, 7}},
        {"machines to go to are the only ones, whatever the node allowed", false, {"mg9", "mg8"}, {8, 9}, {8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The step is shared by the cases, so the job and the interactive type set here stay in
        // force for the last case as well. Its outcome is unaffected, because mg4 is not among its
        // machines to go to.
        if (c.interactive) {
            auto* job = new cmJob;
            job->get_ref(nullptr);
            job->submitHost(machine(4)->name);
            step->cm_job = job;
            step->step_type = cmStep::INTERACTIVE;
        }
        Vector<string> from = vec({"mg1", "mg2"}), to = vec(c.to);
        ASSERT_EQ(step->createMigrationNodes(from, to), 0);
        ASSERT_EQ(step->migration().step_vector_for_migration.size(), 2u);
        EXPECT_EQ(members(step->migration().step_vector_for_migration[0]), c.first);
        EXPECT_EQ(members(step->migration().step_vector_for_migration[1]), c.second);
        // The map is filled only for a step with a task geometry, as the next test shows.
        EXPECT_TRUE(step->migration().migration_map.empty());
        // The step's own vectors are left as they were.
        EXPECT_EQ(members(step->step_vector[0]), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
}

TEST_F(StepMigrationTest, ATaskGeometryStepStartsEveryNodeFromTheFirstNodesMachines) {
    step->taskGeometry("{(0,1) (2)}");
    // Puts node B (index 1) before node A (index 0), so that a node's place in the ordering
    // differs from its index and the map below can tell the two apart.
    step->task_ordering = {1, 0};
    Vector<string> from = vec({"mg2", "mg0"}), to;
    ASSERT_EQ(step->createMigrationNodes(from, to), 0);
    ASSERT_EQ(step->migration().step_vector_for_migration.size(), 2u);
    EXPECT_EQ(members(step->migration().step_vector_for_migration[0]), (std::vector<int>{3, 4, 5}));
    // Node B's own vector would have allowed mg6 and mg7 too; their absence shows that node A's
    // vector was used for both.
    EXPECT_EQ(members(step->migration().step_vector_for_migration[1]), (std::vector<int>{3, 4, 5}));
    // Node A (index 0) is second in the placement order, node B first.
    EXPECT_EQ(step->migration().migration_map, (std::map<int, int>{{1, 0}, {0, 1}}));
    for (int i = 0; i < 3; ++i) {
        const auto at = static_cast<size_t>(machine(i)->index_number);
        // node_qualified is indexed by machine number, so its size is asserted before the element
        // is read.
        ASSERT_LT(at, step->node_qualified.size());
        EXPECT_EQ(step->node_qualified[at], 4095) << "mg" << i;
    }
    // A node the step no longer lists in its ordering maps from -1.
    step->task_ordering = {1};
    // mg0 belongs to node A, whose index 0 is no longer in the ordering {1}; its migration node is
    // the only one and so has index 0.
    Vector<string> again_from = vec({"mg0"}), again_to;
    ASSERT_EQ(step->createMigrationNodes(again_from, again_to), 0);
    EXPECT_EQ(step->migration().migration_map, (std::map<int, int>{{-1, 0}}));
}

TEST_F(StepMigrationTest, TheNewMachineTakesTheOldOnesPlace) {
    struct Case {
        const char* what;
        int old_machine, new_machine;
        // The new machine was booked for the migration (it ends the run
        // machines and the migration node holds it).
        bool booked;
        int result;
        std::vector<int> run_after;
        int first_after;
        std::set<std::string> node_a, migration;
    };
    // Unbooked, mg5 simply takes position 1 of {0, 1, 2}, giving {0, 5, 2}. Booked, the run
    // machines start as {0, 1, 2, 5}, and mg1 and mg5 swap positions, giving {0, 5, 2, 1}; mg1
    // then belongs to the migration node. An unknown machine returns -1 and leaves everything in
    // place.
    const std::vector<Case> cases = {
        {"a machine the step did not hold", 1, 5, false, 0, {0, 5, 2}, 0, {"mg0", "mg5"}, {}},
        {"a booked machine trades places", 1, 5, true, 0, {0, 5, 2, 1}, 0, {"mg0", "mg5"}, {"mg1"}},
        {"the first machine moves the step's first place", 0, 5, true, 0, {5, 1, 2, 0}, 5, {"mg1", "mg5"}, {"mg0"}},
        {"the same machine twice", 1, 1, false, 0, {0, 1, 2}, 0, {"mg0", "mg1"}, {}},
        {"an unknown machine", 1, -1, false, -1, {0, 1, 2}, 0, {"mg0", "mg1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each replacement changes the step and its machines, so every case gets a fresh fixture.
        // Tearing down first undoes the SetUp already run by the framework or by the case before,
        // and the framework's own TearDown then matches the last SetUp.
        TearDown();
        SetUp();
        Vector<string> from = vec({name(c.old_machine)}), to;
        ASSERT_EQ(step->createMigrationNodes(from, to), 0);
        if (c.booked) book(migration_nodes(step)[0], c.new_machine);
        // An index of -1 stands for a name that belongs to no machine.
        const string new_name = c.new_machine < 0 ? string("ghost") : machine(c.new_machine)->name;
        EXPECT_EQ(step->replaceMigrationMachine(machine(c.old_machine)->name, new_name), c.result);
        EXPECT_EQ(runMachines(), c.run_after);
        EXPECT_EQ(step->first_run_mach, machine(c.first_after));
        EXPECT_EQ(machines_of(step->firstNode()), c.node_a);
        EXPECT_EQ(machines_of(migration_nodes(step)[0]), c.migration);
        // Only the step's first machine may list it in runningstepspath, so when mg5 replaces mg0
        // the entry has to move along with first_run_mach.
        for (int i : {0, 5}) {
            cmStep* listed = machine(i)->runningstepspath.find_r(step);
            if (listed) listed->rel_ref(nullptr);
            EXPECT_EQ(listed != nullptr, i == c.first_after) << "mg" << i << " lists the step as its first";
        }
    }
}

TEST_F(StepMigrationTest, GivingTheMigrationBackDropsItsMachinesFromTheEnd) {
    // Fills positions 3 to 9 so that machine i sits at position i. The migration nodes below are
    // given mg7, mg8 and mg9, the last three, because the migration's machines are expected at the
    // end of the run machines.
    for (int i = 3; i < 10; ++i) runOn(i);
    ASSERT_EQ(step->num_nodes, 10);
    Vector<string> from = vec({"mg0", "mg2"}), to;
    ASSERT_EQ(step->createMigrationNodes(from, to), 0);
    std::vector<Node*> nodes = migration_nodes(step);
    ASSERT_EQ(nodes.size(), 2u);
    nodes[0]->addMachine(machine(7)->name);
    nodes[0]->addMachine(machine(8)->name);
    nodes[1]->addMachine(machine(9)->name);
    std::vector<cmMachine*> got;
    step->getMigrationMachines(got);
    ASSERT_EQ(got.size(), 3u);
    // Machines come grouped by migration node, in node order; the first two are compared as a set,
    // so their order within the node is left open.
    EXPECT_EQ(std::set<cmMachine*>(got.begin(), got.begin() + 2), (std::set<cmMachine*>{machine(7), machine(8)}));
    EXPECT_EQ(got[2], machine(9));

    // What the step holds where it goes on running stays booked; the
    // migration's machines give theirs back.
    for (int i : {0, 8}) {
        step->bookingForWrite().machine_bookings[machine(i)].tasks = 1;
        machine(i)->tasks_running.increaseReal(1);
    }
    step->migration_in_progress = 1;
    step->freeMigrationResource();
    awaitReleased(step);
    EXPECT_EQ(step->num_nodes, 7);
    // Ten machines less the migration's three leaves seven, and the vacated positions 7 to 9 must
    // be cleared to null as well as falling outside num_nodes.
    for (int k = 7; k < 10; ++k) EXPECT_EQ(step->run_mach[k], nullptr) << k;
    EXPECT_EQ(runMachines(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(migration_nodes(step).empty());
    EXPECT_TRUE(step->migration().migration_sources.empty());
    EXPECT_EQ(step->migration_in_progress, 0);
    EXPECT_EQ(step->booking().machine_bookings.count(machine(0)), 1u);
    EXPECT_EQ(step->booking().machine_bookings.count(machine(8)), 0u);
    EXPECT_EQ(machine(0)->tasks_running.getReal(), 1);
    // The count goes from 1 back to 0 for mg8, while mg0 keeps both its booking and its count of
    // 1.
    EXPECT_EQ(machine(8)->tasks_running.getReal(), 0);
    for (int i : {7, 8, 9}) EXPECT_FALSE(runsOn(i)) << "mg" << i;
    EXPECT_TRUE(runsOn(6));
    // The vector still holds the three machines from the first call, so finding it empty shows
    // that getMigrationMachines clears it rather than appending.
    step->getMigrationMachines(got);
    EXPECT_TRUE(got.empty());
}
