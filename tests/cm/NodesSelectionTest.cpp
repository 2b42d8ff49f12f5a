#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "SelectionTranscript.h"
#include "machines/cmIsland.h"
#include "machines/cmMachineGroup.h"
#include "records/ClassRec.h"
#include "reservations/cmReservation.h"
#include "config/CvConfig.h"
#include "scheduling/Hard.h"
#include "scheduling/PlacementCombining.h"
#include "scheduling/SchedStructs.h"
#include "util/BitVector.h"
#include "util/VirtualSpaces.h"

namespace {

using selection_transcript::names;
using selection_transcript::readFile;
using selection_transcript::reasons;
using selection_transcript::transcript;

std::string expectedDir() { return selection_transcript::expectedDir("nodes_selection"); }

// The candidate: per node its run list and its non-preferred list.
std::string candidate(Accumulator& acc, int nodes) {
    std::string out;
    for (int n = 0; n < nodes; ++n)
        out += "node " + std::to_string(n) + " run:" + names(acc.run_list[n]) + " | non-pref:" +
               names(acc.non_pref_list[n]) + " | count " + std::to_string(acc.run_list_count[n]) + "\n";
    out += "tasks " + std::to_string(acc.task_count) + " master " + std::to_string(acc.master_needed) + "\n";
    return out;
}

// Small clusters on the server path and one step; the backfill scheduler's
// node selection by nodes runs over them.
class NodesSelectionTest : public HoldAndDeferFixture {
protected:
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        hard = std::make_unique<Hard>();
        hard->set_number_bits(64);
        printer.setFlags(D_ALWAYS | D_SCHED | D_CM | 0x100000000ULL);
        virtual_spaces().initialize();
        reasons();
    }
    void TearDown() override {
        if (bound) {
            for (cmStep* s : steps)
                if (s->bound_reservation) {
                    s->bound_reservation->rel_ref("test");
                    s->bound_reservation = nullptr;
                }
            bound->rel_ref("test");
            bound = nullptr;
        }
        virtual_spaces().initialize();
        hard.reset();
        for (cmMachine* m : machines) m->addVirtuallyPreemptedSteps(-m->virtually_preempted_step_count);
        HoldAndDeferFixture::TearDown();
    }

    // The machines that match node n, by name; every machine by default.
    void matching(cmStep* s, int n, const std::vector<std::string>& which = {}) {
        if (s->step_vector.size() <= static_cast<size_t>(n)) s->step_vector.resize(n + 1, nullptr);
        delete s->step_vector[n];
        auto* v = new BitVector(64, 0);
        for (cmMachine* m : machines)
            if (which.empty() || std::find(which.begin(), which.end(), m->name.data()) != which.end())
                v->set(m->index_number);
        s->step_vector[n] = v;
    }
    void matchAll(cmStep* s) {
        int n = 0;
        s->nodes().list.traverse([&](Node*) { matching(s, n++); });
    }
    Node* addNode(cmStep* s, int min, int max, int tasks = 1) {
        auto* node = new Node;
        node->instances(min, max);
        auto* task = new Task;
        task->numTasks(tasks);
        node->addTask(task);
        s->addNode(node);
        return node;
    }
    // Busy from space `from` on (space 0: running now, on every space).
    static void busyFrom(cmMachine* m, int from, int tasks) {
        if (from == 0)
            m->tasks_running.increaseReal(tasks, 0);
        else
            m->tasks_running.increaseVirtual(tasks, from, from);
    }
    void group(std::initializer_list<cmMachine*> members) {
        for (cmMachine* m : members) {
            m->set_startd_state("Idle");
            hard->groupMachine(m);
        }
    }
    void bindFirm(cmStep* s, const std::vector<cmMachine*>& members) {
        bound = new cmReservation("res.1");
        bound->get_ref("test");
        for (cmMachine* m : members) bound->reservation_bitmap.set(m->index_number);
        bound->get_ref("test");
        s->bound_reservation = bound;
        s->setReservationBindingMethod(4);
    }

    // One node selection; the candidate, the result, the reasons and the
    // trace it gives.
    std::string select(cmStep* s, Accumulator& acc, int& result, int whatfor = 0) {
        sink.clear();
        result = hard->schedule_by_nodes(s, &acc, 0, whatfor);
        const int nodes = s->nodes().list.size();
        return "-- result " + std::to_string(result) + "\n" + candidate(acc, nodes) + "-- reasons\n" + reasons() +
               "-- trace\n" + transcript(sink.lines());
    }

    std::unique_ptr<Hard> hard;
    cmReservation* bound = nullptr;
};

class NodesSelectionTable : public NodesSelectionTest {
public:
    using NodesSelectionTest::addMachine;
    using NodesSelectionTest::addNode;
    using NodesSelectionTest::addStep;
    using NodesSelectionTest::bindFirm;
    using NodesSelectionTest::busyFrom;
    using NodesSelectionTest::steps;
    using NodesSelectionTest::group;
    using NodesSelectionTest::matchAll;
    using NodesSelectionTest::matching;
    using NodesSelectionTest::machines;
    using NodesSelectionTest::daemon;
};

struct SelectionCase {
    const char* name;
    std::function<cmStep*(NodesSelectionTable&)> build;
    int at_v0;
    int at_later;
    // Run at a later space, after the case's change there.
    std::function<void(NodesSelectionTable&)> later = nullptr;
};

constexpr const char* kPolicy = "S:2:0 C:batch:2:0:0";

void cluster(NodesSelectionTable& t, int n) {
    for (int i = 0; i < n; ++i) t.addMachine({"m" + std::to_string(i), kPolicy});
}

// Machines m<first>.. of one island.
void island(NodesSelectionTable& t, const char* name, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        const std::string machine = "m" + std::to_string(i);
        // The island is named before the machine joins the server path; the
        // fixture keeps the reference its own look-up takes.
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(machine.c_str()));
        m->set_island(name);
        t.addMachine({machine, kPolicy});
        m->rel_ref(nullptr);
    }
}

// Machine m<i> joins the topology groups named (-1: none); the cluster
// then schedules by topology.
struct Groups {
    int super_node = -1, super_segment = -1, shuffle = -1, sector = -1;
};
void topology_groups(NodesSelectionTable& t, const std::vector<std::pair<int, Groups>>& members) {
    for (const auto& [i, g] : members) {
        cmMachine* m = t.machines[static_cast<size_t>(i)];
        m->set_super_node(g.super_node);
        m->set_super_segment(g.super_segment);
        m->set_shuffle_exchange_segment(g.shuffle);
        m->set_sector(g.sector);
        t.daemon->file_in_topology_trees(*m, "test");
    }
    CvConfig::this_cluster->setTopologyScheduling(1);
}

cmStep* topology_step(NodesSelectionTable& t, int min, int max, const char* topology,
                      const std::string& preferences = "") {
    StepSpec spec{"s1", "batch", min, max, 1, true};
    spec.preferences = preferences;
    cmStep* s = t.addStep(spec);
    s->placementRequestsForWrite().node_topology = topology;
    t.matchAll(s);
    return s;
}

cmStep* island_step(NodesSelectionTable& t, int min, int max, std::vector<int> counts) {
    cmStep* s = t.addStep({"s1", "batch", min, max, 1, true});
    s->placementRequestsForWrite().node_topology = "island";
    s->placementRequestsForWrite().island_count = std::move(counts);
    return s;
}

std::vector<SelectionCase> selectionCases() {
    using T = NodesSelectionTable;
    return {
        {"serial_one_machine",
         [](T& t) {
             cluster(t, 3);
             cmStep* s = t.addStep({"s1"});
             t.matchAll(s);
             return s;
         },
         0, 0, [](T& t) { T::busyFrom(t.machines[0], 1, 2); }},
        {"virtually_preempted_machine_first",
         [](T& t) {
             cluster(t, 3);
             t.machines[2]->addVirtuallyPreemptedSteps(1);
             cmStep* s = t.addStep({"s1"});
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"node_sets_hold_too_few_machines",
         [](T& t) {
             cluster(t, 3);
             cmStep* s = t.addStep({"s1", "batch", 2, 2, 1, true});
             t.matching(s, 0, {"m1"});
             return s;
         },
         -1, -1},
        {"scale_across_step_searches_on_with_too_few",
         [](T& t) {
             cluster(t, 3);
             cmStep* s = t.addStep({"s1", "batch", 2, 2, 1, true});
             s->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
             t.matching(s, 0, {"m1"});
             return s;
         },
         -1, -1},
        {"maximum_placed_without_completion_check",
         [](T& t) {
             cluster(t, 4);
             cmStep* s = t.addStep({"s1", "batch", 2, 3, 1, true});
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"min_2_max_4_three_machines",
         [](T& t) {
             cluster(t, 3);
             cmStep* s = t.addStep({"s1", "batch", 2, 4, 1, true});
             t.matchAll(s);
             return s;
         },
         0, -1, [](T& t) {
             T::busyFrom(t.machines[0], 1, 2);
             T::busyFrom(t.machines[1], 1, 2);
         }},
        {"min_2_max_4_one_machine_others_refused",
         [](T& t) {
             cluster(t, 3);
             T::busyFrom(t.machines[1], 0, 2);
             T::busyFrom(t.machines[2], 0, 2);
             cmStep* s = t.addStep({"s1", "batch", 2, 4, 1, true});
             t.matchAll(s);
             return s;
         },
         -1, -1},
        {"preferences_missed_go_non_preferred",
         [](T& t) {
             cluster(t, 3);
             StepSpec spec{"s1", "batch", 1, 2, 1, true};
             spec.preferences = "Machine == \"m2\"";
             cmStep* s = t.addStep(spec);
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"preferences_with_a_closing_parenthesis_are_not_spliced",
         [](T& t) {
             cluster(t, 2);
             StepSpec spec{"s1", "batch", 1, 1, 1, true};
             spec.preferences = "1) || (Machine == \"m1\"";
             cmStep* s = t.addStep(spec);
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"three_nodes_completed_from_shared_non_preferred_machines",
         [](T& t) {
             cluster(t, 3);
             StepSpec spec{"s1", "batch", 1, 1, 1, true};
             spec.preferences = "Machine == \"elsewhere\"";
             cmStep* s = t.addStep(spec);
             t.addNode(s, 1, 1);
             t.addNode(s, 1, 1);
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"full_run_list_is_skipped",
         [](T& t) {
             cluster(t, 3);
             cmStep* s = t.addStep({"s1", "batch", 1, 1, 1, true});
             t.addNode(s, 2, 2);
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"variable_count_stops_at_the_task_bound",
         [](T& t) {
             cluster(t, 4);
             cmStep* s = t.addStep({"s1", "batch", 1, 4, 1, true});
             s->max_cluster_tasks_virtual = 2;
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"master_only_machine_serves_the_master",
         [](T& t) {
             t.addMachine({"w0", kPolicy});
             t.addMachine({"master", kPolicy, "", true});
             t.addMachine({"w1", kPolicy});
             cmStep* s = t.addStep({"s1", "batch", 3, 3, 1, true});
             s->class_rec->flags |= ClassRec::MASTER_NODE_REQUIREMENT;
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"firmly_bound_step_outside_its_reservation",
         [](T& t) {
             cluster(t, 3);
             cmStep* s = t.addStep({"s1", "batch", 1, 1, 1, true});
             t.bindFirm(s, {t.machines[2]});
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"one_island_the_fitting_island_completes_the_step",
         [](T& t) {
             island(t, "A", 0, 2);
             island(t, "B", 2, 3);
             cmStep* s = island_step(t, 3, 3, {1});
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"one_island_none_complete_the_most_machines_win",
         [](T& t) {
             island(t, "A", 0, 2);
             island(t, "B", 2, 3);
             cmStep* s = island_step(t, 2, 6, {1});
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"eight_machines_over_two_islands_of_six",
         [](T& t) {
             island(t, "A", 0, 6);
             island(t, "B", 6, 6);
             cmStep* s = island_step(t, 8, 8, {2});
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"two_islands_asked_one_has_machines",
         [](T& t) {
             island(t, "A", 0, 3);
             island(t, "B", 3, 3);
             cmStep* s = island_step(t, 2, 2, {2});
             t.matching(s, 0, {"m0", "m1", "m2"});
             return s;
         },
         1, 1},
        {"two_to_three_islands_one_has_machines",
         [](T& t) {
             island(t, "A", 0, 2);
             island(t, "B", 2, 2);
             island(t, "C", 4, 2);
             cmStep* s = island_step(t, 2, 2, {2, 3});
             t.matching(s, 0, {"m0", "m1"});
             return s;
         },
         1, 1},
        {"island_count_of_zero_is_refused",
         [](T& t) {
             island(t, "A", 0, 2);
             cmStep* s = island_step(t, 1, 1, {0});
             t.matchAll(s);
             return s;
         },
         -1, -1},
        {"idle_group_member_takes_the_sample",
         [](T& t) {
             cluster(t, 3);
             t.group({t.machines[0], t.machines[1], t.machines[2]});
             cmStep* s = t.addStep({"s1", "batch", 3, 3, 1, true});
             s->nodeUsage(Step::NOT_SHARED);
             t.matchAll(s);
             return s;
         },
         0, 0},
        {"sector_req_without_a_group_solution",
         [](T& t) {
             cluster(t, 4);
             topology_groups(t, {{0, {0, -1, -1, 0}}, {1, {0, -1, -1, 0}}, {2, {1, -1, -1, 1}}, {3, {1, -1, -1, 1}}});
             return topology_step(t, 3, 3, "sector_req");
         },
         1, 1},
        {"sector_pref_completed_over_the_whole_cluster",
         [](T& t) {
             cluster(t, 4);
             topology_groups(t, {{0, {0, -1, -1, 0}}, {1, {1, -1, -1, 1}}});
             return topology_step(t, 3, 3, "sector_pref");
         },
         0, 0},
        {"super_segment_req_one_group_holds_the_step",
         [](T& t) {
             cluster(t, 4);
             topology_groups(t, {{0, {0, 0}}, {1, {0, 1}}, {2, {0, 1}}, {3, {0, 1}}});
             return topology_step(t, 3, 3, "super_segment_req");
         },
         0, 0},
        {"shuffle_segment_req_taken_from_non_preferred_machines",
         [](T& t) {
             cluster(t, 3);
             topology_groups(t, {{0, {0, -1, 4}}, {1, {0, -1, 4}}, {2, {0, -1, 5}}});
             return topology_step(t, 2, 2, "shuffle_segment_req", "Machine == \"elsewhere\"");
         },
         0, 0},
        {"packing_sn_over_two_of_three_supernodes",
         [](T& t) {
             cluster(t, 6);
             topology_groups(t, {{0, {0}}, {1, {0}}, {2, {1}}, {3, {1}}, {4, {1}}, {5, {2}}});
             return topology_step(t, 5, 5, "packing_sn");
         },
         // Later m2 is busy: three supernodes are needed.
         0, 0, [](T& t) { T::busyFrom(t.machines[2], 1, 2); }},
        {"packing_sn_short_of_machines",
         [](T& t) {
             cluster(t, 5);
             topology_groups(t, {{0, {0}}, {1, {0}}, {2, {1}}, {3, {1}}});
             return topology_step(t, 5, 5, "packing_sn");
         },
         -1, -1},
        {"sector_req_on_a_cluster_without_topology_scheduling",
         [](T& t) {
             cluster(t, 2);
             return topology_step(t, 2, 2, "sector_req");
         },
         0, 0},
    };
}

TEST_F(NodesSelectionTable, EachCasePlacesExplainsAndTracesAsItsExpectedFileShows) {
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    for (const SelectionCase& c : selectionCases()) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cmStep* s = c.build(*this);
        std::string got = "== V0\n";
        int result = 0;
        {
            Accumulator acc(s->nodes().list.size());
            got += select(s, acc, result);
        }
        EXPECT_EQ(result, c.at_v0);
        virtual_spaces().setTimeAtVirtualSpace(0, clock.now().tv_sec);
        ASSERT_EQ(hard->addVirtualSpace(clock.now().tv_sec + 3600), 1);
        virtual_spaces().setCurrentVirtualSpace(1);
        virtual_spaces().setLastInterferingVirtualSpace(1);
        if (c.later) c.later(*this);
        got += "== later space\n";
        {
            Accumulator acc(s->nodes().list.size());
            got += select(s, acc, result);
        }
        EXPECT_EQ(result, c.at_later);
        EXPECT_TRUE(hard->selectedMGs.empty());
        const std::string path = expectedDir() + c.name + ".txt";
        if (write) std::ofstream(path) << got;
        EXPECT_EQ(got, readFile(path)) << path;
    }
}

// Two fabrics of one attempt share the check state: the second walk
// skips the machine found unusable without checking it, checks only the
// adapters of one that failed on nothing else, and a group member whose
// new report is not regrouped yet is checked on its own instead of taking
// the group's result.
TEST_F(NodesSelectionTest, ASecondFabricReusesTheChecksOfTheFirstAndNoStaleGroupResult) {
    for (int i = 0; i < 4; ++i) addMachine({"m" + std::to_string(i), "S:2:0 C:batch:2:0:0"});
    for (cmMachine* m : {machines[2], machines[3]}) {
        m->set_startd_state("Idle");
        hard->groupMachine(m);
    }
    cmStep* s = addStep({"s1", "batch", 4, 4, 1, true});
    s->nodeUsage(Step::NOT_SHARED);
    int n = 0;
    s->nodes().list.traverse([&](Node*) {
        auto* v = new BitVector(64, 0);
        for (cmMachine* m : machines) v->set(m->index_number);
        s->step_vector.assign(1, v);
        ++n;
    });
    Accumulator first(1);
    // m0 out for the whole step, m1 fitting apart from the fabric.
    first.stepVector_unusable = new BitVector(64, 0);
    first.stepVector_unusable->set(machines[0]->index_number);
    first.stepVector_checkHistory.assign(1, new BitVector(64, 0));
    first.stepVector_reusable.assign(1, new BitVector(64, 0));
    first.stepVector_checkHistory[0]->set(machines[1]->index_number);
    first.stepVector_reusable[0]->set(machines[1]->index_number);
    sink.clear();
    EXPECT_EQ(hard->schedule_by_nodes(s, &first, 0, 0), -1);
    const std::string trace = transcript(sink.lines());
    EXPECT_EQ(trace.find("Checking resources on machine m0"), std::string::npos) << trace;
    EXPECT_NE(trace.find("[X,-,-]  for step s1"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Machine 2 m1 bit map state: < unusable, checkHistory[0], reusable[0] > = [-,X,X]"),
              std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("Machine m1 is marked checked"), std::string::npos) << trace;
    EXPECT_NE(trace.find("pick from mg"), std::string::npos) << trace;
    EXPECT_EQ(names(first.run_list[0]), " m1 m2 m3");
    EXPECT_TRUE(hard->selectedMGs.empty());

    // A startd report marks m3 pending before the next fabric's walk.
    cmMachineGroup* g = machines[3]->getMachineGroup();
    ASSERT_NE(g, nullptr);
    g->setPending(machines[3]);
    Accumulator second(1);
    second.stepVector_unusable = new BitVector(*first.stepVector_unusable);
    second.stepVector_checkHistory.assign(1, new BitVector(64, 0));
    second.stepVector_reusable.assign(1, new BitVector(64, 0));
    sink.clear();
    EXPECT_EQ(hard->schedule_by_nodes(s, &second, 0, 0), -1);
    const std::string again = transcript(sink.lines());
    EXPECT_EQ(again.find("==> m3"), std::string::npos) << again;
    EXPECT_NE(again.find("Checking resources on machine m3"), std::string::npos) << again;
    g->unsetPending(machines[3]);
    EXPECT_EQ(g->byNode_isQualified, std::vector<int>(1, -255));
    EXPECT_EQ(g->sampleMachAllocs, std::vector<Machine_Allocation*>(1, nullptr));
}

// The check state of one attempt across the nodes of one step: a machine
// unusable to the attempt is tried for no node; one checked for the first
// node takes its first check for the second node apart, and one found
// reusable for the first node is placed there on its adapters' check
// alone.
TEST_F(NodesSelectionTest, TheCheckStateIsKeptPerNodeAndTheUnusableMarkForTheWholeStep) {
    for (int i = 0; i < 3; ++i) addMachine({"m" + std::to_string(i), "S:2:0 C:batch:2:0:0"});
    // The first node has room for a second machine, which m2 is refused
    // for by its check state alone.
    cmStep* s = addStep({"s1", "batch", 1, 2, 1, true});
    addNode(s, 1, 1);
    matchAll(s);
    Accumulator acc(2);
    acc.stepVector_unusable = new BitVector(64, 0);
    acc.stepVector_unusable->set(machines[0]->index_number);
    for (int n = 0; n < 2; ++n) {
        acc.stepVector_checkHistory[static_cast<size_t>(n)] = new BitVector(64, 0);
        acc.stepVector_reusable[static_cast<size_t>(n)] = new BitVector(64, 0);
    }
    for (cmMachine* m : {machines[1], machines[2]}) acc.stepVector_checkHistory[0]->set(m->index_number);
    acc.stepVector_reusable[0]->set(machines[1]->index_number);
    int result = -9;
    const std::string got = select(s, acc, result);
    EXPECT_EQ(result, 0) << got;
    EXPECT_EQ(names(acc.run_list[0]), " m1") << got;
    EXPECT_EQ(names(acc.run_list[1]), " m2") << got;
    struct Expected {
        int machine;
        const char* state;    // node 0's bit map state line, as traced
        bool checked_for_second;
    };
    const Expected expected[] = {
        {0, "[X,-,-]", false},
        {1, "[-,X,X]", false},
        {2, "[-,X,-]", true},
    };
    for (const Expected& e : expected) {
        cmMachine* m = machines[static_cast<size_t>(e.machine)];
        SCOPED_TRACE(m->name.data());
        const std::string line = "Machine " + std::to_string(m->index_number) + " " + m->name.data() +
                                 " bit map state: < unusable, checkHistory[0], reusable[0] > = " + e.state;
        EXPECT_NE(got.find(line), std::string::npos) << got;
        EXPECT_EQ(acc.stepVector_checkHistory[1]->test(m->index_number), e.checked_for_second) << got;
        const std::string marked = std::string("Machine ") + m->name.data() + " is marked checked";
        EXPECT_EQ(got.find(marked) != std::string::npos, e.checked_for_second) << got;
    }
    EXPECT_EQ(got.find("Checking resources on machine m0"), std::string::npos) << got;
}

// A machine another step took is refused by the walk's own ask of the
// machine check's refusal unless the check's entry lines are traced; a
// machine the ask finds free goes to the check, which does not ask again.
// Either way the walk places, lists and traces the same, and leaves the
// same unusable marks, for every kind of taken machine among free ones.
TEST_F(NodesSelectionTest, TakenMachinesAreRefusedAlikeWithOrWithoutTheCheckEntryLinesTraced) {
    struct Case {
        const char* name;
        bool not_shared;
        std::function<void(std::vector<cmMachine*>&)> take;
        const char* placed;
        // A refusal the walk lists.
        const char* refusal;
    };
    const Case cases[] = {
        {"used exclusively", false,
         [](std::vector<cmMachine*>& ms) {
             ms[0]->exclusive_use.setReal(1);
             ms[2]->exclusive_use.setReal(1);
         },
         " m1 m3", "Machine m2 is being used exclusively by another step.\n"},
        {"running steps for a not shared step", true,
         [](std::vector<cmMachine*>& ms) {
             ms[1]->steps_running.setReal(1);
             ms[2]->exclusive_use.setReal(1);
         },
         " m0 m3", "Machine m1 is running steps. This step asks for not shared nodes.\n"},
        {"running steps in exclusive mode", false,
         [](std::vector<cmMachine*>& ms) {
             for (cmMachine* m : {ms[0], ms[1]}) {
                 m->getRunPolicy()->machine_mode = "exclusive";
                 m->steps_running.setReal(1);
             }
         },
         " m2 m3", "Machine m1 is running steps. It could not run more because of its exclusive mode.\n"},
        {"every machine taken", true,
         [](std::vector<cmMachine*>& ms) {
             for (cmMachine* m : ms) m->steps_running.setReal(1);
         },
         "", "Machine m3 is running steps. This step asks for not shared nodes.\n"},
    };
    const auto untraced_entries = [](const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& line : lines)
            if (line.find("Entered") == std::string::npos && line.find("Exiting") == std::string::npos) out += line;
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        virtual_spaces().setCurrentVirtualSpace(0);
        virtual_spaces().setLastInterferingVirtualSpace(0);
        for (int i = 0; i < 4; ++i) addMachine({"m" + std::to_string(i), kPolicy});
        c.take(machines);
        cmStep* s = addStep({"s1", "batch", 2, 2, 1, true});
        if (c.not_shared) s->nodeUsage(Step::NOT_SHARED);
        matchAll(s);
        std::string got[2];
        std::string unusable[2];
        int result[2] = {0, 0};
        for (int traced = 0; traced < 2; ++traced) {
            const uint64_t entries = traced ? static_cast<uint64_t>(D_FUNC_EXIT) : 0;
            printer.setFlags(D_ALWAYS | D_SCHED | D_CM | 0x100000000ULL | entries);
            Accumulator acc(1);
            sink.clear();
            result[traced] = hard->schedule_by_nodes(s, &acc, 0, 0);
            got[traced] = candidate(acc, 1) + "-- reasons\n" + reasons() + "-- trace\n" +
                          untraced_entries(sink.lines());
            for (cmMachine* m : machines)
                unusable[traced] += acc.stepVector_unusable && acc.stepVector_unusable->test(m->index_number) ? 'X' : '-';
            EXPECT_EQ(names(acc.run_list[0]), c.placed);
        }
        EXPECT_EQ(result[0], result[1]);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(unusable[0], unusable[1]);
        EXPECT_NE(got[0].find(c.refusal), std::string::npos) << got[0];
    }
}

// A startd report between two fabrics' walks: the member it changes is
// pending while the report is read and has its own group once the backfill
// scheduler files it again; either way the next walk checks it on its own,
// so the class it no longer serves keeps it out instead of the group's
// sample taking it in.
TEST_F(NodesSelectionTest, AStartdReportRegroupingAMemberBetweenTwoFabricsWalksLeavesNoStaleGroupResult) {
    for (int i = 0; i < 3; ++i) addMachine({"m" + std::to_string(i), "S:2:0 C:batch:2:0:0"});
    group({machines[0], machines[1], machines[2]});
    cmStep* s = addStep({"s1", "batch", 2, 3, 1, true});
    s->nodeUsage(Step::NOT_SHARED);
    matchAll(s);
    cmMachine* changed = machines[2];
    int result = -9;
    {
        Accumulator first(1);
        const std::string got = select(s, first, result);
        EXPECT_EQ(result, 0) << got;
        EXPECT_EQ(names(first.run_list[0]), " m0 m1 m2") << got;
        EXPECT_NE(got.find("sampleMachAllocs[0] ==> m2"), std::string::npos) << got;
    }

    lockMachineWrite(changed->machine_lock(), changed->name.data(), __PRETTY_FUNCTION__, __LINE__);
    changed->set_startd_state("Idle");
    EXPECT_TRUE(changed->set_run_policy(runPolicy("S:2:0 C:batch:2:0:0", "False")));
    cmMachine::StartdTail tail = changed->startdInfoLocked();
    unlockMachine(changed->machine_lock(), changed->name.data(), __PRETTY_FUNCTION__, __LINE__);
    cmMachineGroup* was = machines[0]->getMachineGroup();
    ASSERT_NE(was, nullptr);
    EXPECT_TRUE(was->isPending(changed));
    auto walkChecksItAlone = [&](const char* when) {
        SCOPED_TRACE(when);
        Accumulator next(1);
        const std::string got = select(s, next, result);
        EXPECT_EQ(result, 0) << got;
        EXPECT_EQ(names(next.run_list[0]), " m0 m1") << got;
        EXPECT_EQ(got.find("==> m2"), std::string::npos) << got;
        // Its own check refused it, with its own reason.
        const std::string refusals = got.substr(got.find("-- reasons"), got.find("-- trace") - got.find("-- reasons"));
        EXPECT_NE(refusals.find(" m2 "), std::string::npos) << got;
    };
    walkChecksItAlone("report read, member pending");

    // The report's end files it into a group of its own; its move on the
    // server path is still to come.
    changed->finishStartdInfo(tail);
    hard->groupMachine(changed);
    EXPECT_NE(changed->getMachineGroup(), machines[0]->getMachineGroup());
    walkChecksItAlone("member regrouped");

    // The server-path thread takes it off the path: a machine that starts
    // nothing is not walked.
    EXPECT_EQ(daemon->apply_serverpath_updates(), 1);
    Accumulator last(1);
    const std::string got = select(s, last, result);
    EXPECT_EQ(names(last.run_list[0]), " m0 m1") << got;
    EXPECT_EQ(got.find("Machine m2"), std::string::npos) << got;
    EXPECT_TRUE(hard->selectedMGs.empty());
}

// The step's vector map bounds what a machine takes: one whose task figure
// is below the node's tasks is passed over, one that holds them is placed.
TEST_F(NodesSelectionTest, AMachineWhoseVectorMapFigureIsBelowTheNodesTasksIsPassedOver) {
    for (int i = 0; i < 3; ++i) addMachine({"m" + std::to_string(i), "S:4:0 C:batch:4:0:0"});
    cmStep* s = addStep({"s1", "batch", 1, 2, 2, true});
    matchAll(s);
    s->max_machine_tasks.set(machines[0]->index_number, 0, 1);
    s->max_machine_tasks.set(machines[1]->index_number, 0, 2);
    Accumulator acc(1);
    int result = -9;
    const std::string got = select(s, acc, result);
    EXPECT_EQ(result, 0) << got;
    EXPECT_EQ(names(acc.run_list[0]), " m1 m2") << got;
}

// The walk checks the next machine in the allocation of a machine it
// refused: the machine placed after one refused for its adapters holds the
// adapter allocations of its own adapters only, whichever machines were
// refused before it.
TEST_F(NodesSelectionTest, AMachinePlacedAfterRefusedOnesHoldsOnlyItsOwnAdapterAllocations) {
    addMachine({"m0", "S:2:0 C:batch:2:0:0", "", false, 0, "G:ag0:switch:m0:5:1:0"});
    addMachine({"m1", "S:2:0 C:batch:2:0:0", "", false, 0, "G:ag1:switch:m1:5:1:0"});
    addMachine({"m2", "S:2:0 C:batch:2:0:0", "", false, 0, "A:en0:ethernet:m2:0:1:0 A:en1:ethernet:m2:0:1:0"});
    StepSpec spec{"s1"};
    spec.ethernet = true;
    cmStep* s = addStep(spec);
    matchAll(s);
    Accumulator acc(1);
    int result = -9;
    const std::string got = select(s, acc, result);
    ASSERT_EQ(result, 0) << got;
    ASSERT_EQ(names(acc.run_list[0]), " m2") << got;
    EXPECT_NE(got.find("Machine m0 cannot be used: cannot meet the adapter requirement."), std::string::npos) << got;
    EXPECT_NE(got.find("Machine m1 cannot be used: cannot meet the adapter requirement."), std::string::npos) << got;
    Machine_Allocation* placed = acc.run_list[0].first();
    ASSERT_NE(placed, nullptr);
    std::vector<std::string> adapters;
    for (const auto& [adapter, allocation] : placed->adpAllocations) adapters.push_back(adapter->adapterName().data());
    std::sort(adapters.begin(), adapters.end());
    EXPECT_EQ(adapters, (std::vector<std::string>{"en0", "en1"})) << got;
}

// A Quazel step's block would come from the control system's layer, which
// this build does not have: the step is never placed without one, says so
// once, and gets no "Not enough machines" reason for machines it had.
TEST_F(NodesSelectionTest, AQuazelStepIsNotPlacedWithoutItsBlockAndSaysSoOnce) {
    for (int i = 0; i < 2; ++i) addMachine({"m" + std::to_string(i), "S:4:0 C:batch:4:0:0"});
    cmStep* s = addStep({"qz1", "batch", 1, 1, 1, true});
    s->mode(Step::QUAZEL);
    matchAll(s);
    int said = 0;
    for (int round = 0; round < 2; ++round) {
        Accumulator acc(1);
        int result = 0;
        const std::string got = select(s, acc, result);
        EXPECT_NE(result, 0) << got;
        EXPECT_EQ(got.find("Not enough machines"), std::string::npos) << got;
        said += sink.count("Quazel blocks for node selection: not available in this build.");
    }
    EXPECT_EQ(said, 1);
}

// Partial candidates built by hand: per node the run list ("r") and the
// non-preferred list ("p"), by machine number.
class PlacementCombiningTest : public NodesSelectionTest {
protected:
    void SetUp() override {
        NodesSelectionTest::SetUp();
        for (int i = 0; i < 12; ++i) addMachine({"m" + std::to_string(i), "S:2:0 C:batch:2:0:0"});
    }
    void TearDown() override {
        for (Accumulator* a : made) a->rel_ref("test");
        made.clear();
        NodesSelectionTest::TearDown();
    }
    Accumulator* candidate(std::vector<std::vector<int>> run, std::vector<std::vector<int>> non_pref = {}) {
        auto* a = new Accumulator(static_cast<int>(std::max(run.size(), non_pref.size())));
        a->get_ref("test");
        made.push_back(a);
        for (size_t n = 0; n < run.size(); ++n)
            for (int i : run[n]) {
                a->run_list[n].insert_last(alloc(i));
                ++a->run_list_count[n];
            }
        for (size_t n = 0; n < non_pref.size(); ++n)
            for (int i : non_pref[n]) a->non_pref_list[n].insert_last(alloc(i));
        return a;
    }
    Machine_Allocation* alloc(int i) {
        auto* ma = new Machine_Allocation;
        ma->get_ref("test");
        ma->cm_machine = machines[static_cast<size_t>(i)];
        return ma;
    }
    cmStep* stepOf(std::vector<std::pair<int, int>> min_max) {
        cmStep* s = addStep({"s" + std::to_string(steps.size() + 1), "batch", min_max[0].first, min_max[0].second, 1,
                             true});
        for (size_t n = 1; n < min_max.size(); ++n) addNode(s, min_max[n].first, min_max[n].second);
        return s;
    }
    std::vector<Accumulator*> made;
};

TEST_F(PlacementCombiningTest, OrderingsRankCandidatesByTheirKeysAndTieWithoutPreference) {
    cmStep* s = stepOf({{5, 5}});
    Accumulator* big = candidate({{0, 1, 2}}, {{3}});
    Accumulator* small = candidate({{4}}, {{5, 6}});
    Accumulator* same = candidate({{4}}, {{5, 6}});
    EXPECT_TRUE(runlist_compare(s)(big, small));
    EXPECT_FALSE(runlist_compare(s)(small, big));
    EXPECT_FALSE(runlist_compare(s)(small, same));
    EXPECT_FALSE(runlist_compare(s)(same, small));
    // Equal run lists: the non-preferred count less its overlap decides.
    Accumulator* overlapping = candidate({{7}}, {{5, 6}});
    overlapping->overlap_non_pref_number[0] = 2;
    EXPECT_TRUE(runlist_compare(s)(small, overlapping));
    EXPECT_TRUE(first_node_compare(s)(big, small));
    EXPECT_TRUE(total_node_compare(s)(big, small));

    cmStep* none = addStep({"s0", "batch", 1, 1, 1, true});
    while (Node* n = none->nodes().list.delete_first()) delete n;
    EXPECT_FALSE(runlist_compare(none)(big, small));
    EXPECT_FALSE(first_node_compare(none)(big, small));
}

// The island share of the minimum each candidate must meet: 5 over 2
// islands needs 3, over every one of 4 islands 2; a count that gives no
// divisor needs the whole minimum instead of dividing by it.
TEST_F(PlacementCombiningTest, NonPreferredOrderPutsCandidatesMeetingTheirIslandShareFirst) {
    for (const char* island : {"i0", "i1", "i2", "i3"}) daemon->island_list.push_back(new cmIsland(island));
    struct Row {
        int island_count;
        int run_machines_of_a;  // the candidate that meets the share or not
        bool a_first;
    };
    const Row rows[] = {{2, 3, true}, {2, 2, false}, {-1, 2, true}, {-1, 1, false}, {0, 4, false}, {0, 5, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.island_count);
        SCOPED_TRACE(r.run_machines_of_a);
        cmStep* s = stepOf({{5, 5}});
        s->placementRequestsForWrite().node_topology = "island";
        s->placementRequestsForWrite().island_count = {r.island_count};
        std::vector<int> run;
        for (int i = 0; i < r.run_machines_of_a; ++i) run.push_back(i);
        Accumulator* a = candidate({run});
        // More capacity in all, but short of the share.
        Accumulator* b = candidate({{}}, {{0, 1, 2, 3, 4, 5, 6}});
        EXPECT_EQ(nonpref_compare(s)(a, b), r.a_first);
    }
}

TEST_F(PlacementCombiningTest, RequirementCheckCountsCapacityAndAMissingMaster) {
    cmStep* s = stepOf({{2, 2}});
    Accumulator* a = candidate({{0}}, {{1}});
    EXPECT_TRUE(verifyIfSatisfyRequire(s, a));
    a->overlap_non_pref_number[0] = 1;
    EXPECT_FALSE(verifyIfSatisfyRequire(s, a));
    a->overlap_non_pref_number[0] = 0;
    s->class_rec->flags |= ClassRec::MASTER_NODE_REQUIREMENT;
    a->master_needed = 1;
    EXPECT_FALSE(verifyIfSatisfyRequire(s, a));
    a->master_needed = 0;
    EXPECT_TRUE(verifyIfSatisfyRequire(s, a));
}

TEST_F(PlacementCombiningTest, TransferGivesUpAMachinePlacedForAnEarlierNodeAndFillsWithinTheTaskBound) {
    cmStep* s = stepOf({{1, 2}, {1, 2}});
    Accumulator* target = candidate({{0}, {}});
    Accumulator* source = candidate({{1}, {0, 2}}, {{3, 4}, {3, 5}});
    source->task_count = 3;
    source->workers_needed = 1;
    transferAcc(s, source, target, 0, false);
    EXPECT_EQ(names(target->run_list[0]), " m0 m1");
    EXPECT_EQ(names(target->run_list[1]), " m2");
    EXPECT_EQ(source->run_list[0].size() + source->run_list[1].size(), 0);
    EXPECT_EQ(target->task_count, 3);

    // With non-preferred machines, for a reservation, at a bound of 4 tasks:
    // node 0 is full already, node 1 takes one more; the same machine goes
    // from the later node's non-preferred list.
    Accumulator* filled = candidate({{}, {}});
    Accumulator* from = candidate({{}, {}}, {{3, 4}, {3, 5}});
    from->task_count = 3;
    s->max_cluster_tasks_virtual = 4;
    transferAcc(s, from, filled, 1, true);
    EXPECT_EQ(names(filled->run_list[0]), " m3");
    EXPECT_EQ(names(filled->run_list[1]), "");
    EXPECT_EQ(names(from->non_pref_list[1]), " m5");
    EXPECT_EQ(filled->task_count, 4);
}

TEST_F(PlacementCombiningTest, CombiningTakesOneMasterStopsAtTheTaskBoundAndLeavesAnExactFillUncounted) {
    struct Row {
        const char* name;
        int min, max, bound;
        std::vector<std::vector<int>> run_a, run_b;
        int result;
        std::string placed;
        int skipped;
    };
    const Row rows[] = {
        {"one slot more than the minimum", 2, 2, 100, {{0, 1}}, {{2}}, 1, " m0 m1", 2},
        // The satisfaction test comes before each move: the last machine the
        // candidates give fills the slot without counting it.
        {"exact fill of min = max", 2, 2, 100, {{0}}, {{1}}, -1, " m0 m1", 2},
        {"task bound of a variable count", 1, 4, 2, {{0, 1}}, {{2, 3}}, 0, " m0 m1", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cmStep* s = stepOf({{r.min, r.max}});
        s->max_cluster_tasks_virtual = r.bound;
        std::vector<Accumulator*> list{candidate(r.run_a, {{6}}), candidate(r.run_b)};
        Accumulator* final_acc = candidate({{}});
        BitArray skip(64, 1);
        EXPECT_EQ(combineAcc(s, list, final_acc, skip), r.result);
        EXPECT_EQ(names(final_acc->run_list[0]), r.placed);
        // A walk over the rest of the cluster may follow: it counts the
        // machines already poured in.
        EXPECT_EQ(final_acc->run_list_count[0], final_acc->run_list[0].size());
        EXPECT_EQ(skip.ones(), r.skipped + (r.result == 0 ? 0 : final_acc->non_pref_list[0].size()));
        if (r.result == 0) {
            EXPECT_EQ(final_acc->non_pref_list[0].size(), 0);
        }
    }

    // Two candidates with a master machine each: only the first one's moves.
    machines[1]->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE, true);
    machines[3]->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE, true);
    cmStep* s = stepOf({{2, 2}});
    std::vector<Accumulator*> list{candidate({{0, 1}}), candidate({{2, 3}})};
    Accumulator* final_acc = candidate({{}});
    final_acc->master_needed = 1;
    BitArray skip(64, 0);
    EXPECT_EQ(combineAcc(s, list, final_acc, skip), 1);
    EXPECT_EQ(names(final_acc->run_list[0]), " m1 m0");
    EXPECT_EQ(final_acc->master_needed, 0);
    EXPECT_EQ(names(list[1]->run_list[0]), " m2 m3");
}

// The spread over per-island candidates, called directly.
TEST_F(PlacementCombiningTest, IslandSpreadRefusesOrTakesAsTheIslandsAllow) {
    struct Row {
        const char* name;
        std::vector<std::pair<int, int>> nodes;
        std::vector<int> island_count;
        std::vector<std::vector<std::vector<int>>> islands;  // per island, per node, run list
        bool consider_non_pref;
        int master_needed;
        int bound;
        bool result;
        std::string reason;
        std::string run0, run1;
    };
    const Row rows[] = {
        {"two islands asked, one has machines", {{2, 2}}, {2}, {{{0, 1}}, {{}}}, false, 0, 100, false,
         "Step s1 requires 2 islands, but only 1 islands have machines available.\n", "", ""},
        {"no island starts with a master machine", {{2, 2}}, {1}, {{{0, 1, 2}}}, false, 1, 100, false,
         "Unable to start step s1 because the master node requirement cannot be met.\n", "", ""},
        {"variable count stops at the task bound", {{1, 4}}, {1}, {{{0, 1, 2, 3}}}, false, 0, 2, true, "", " m0 m1", ""},
        {"a machine in both nodes' lists goes to node 0", {{1, 1}, {1, 1}}, {1}, {{{0}, {0, 1}}}, false, 0, 100, true, "",
         " m0", " m1"},
        {"three nodes are not spread", {{1, 1}, {1, 1}, {1, 1}}, {1}, {{{0}, {1}, {2}}}, false, 0, 100, false,
         "untouched", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        reasons();
        cmStep* s = stepOf(r.nodes);
        s->id("s1");
        s->placementRequestsForWrite().node_topology = "island";
        s->placementRequestsForWrite().island_count = r.island_count;
        s->max_cluster_tasks_virtual = r.bound;
        std::vector<Accumulator*> isles;
        for (const auto& lists : r.islands) isles.push_back(candidate(lists));
        Accumulator* final_acc = candidate(std::vector<std::vector<int>>(r.nodes.size()));
        int workers = 0;
        for (auto [min, max] : r.nodes) workers += max;
        final_acc->master_needed = r.master_needed;
        final_acc->workers_needed = workers - r.master_needed;
        string reason("untouched");
        EXPECT_EQ(hard->schedule_by_islands(s, final_acc, isles, r.consider_non_pref, reason), r.result);
        if (!r.result) {
            EXPECT_EQ(std::string(reason.data()), r.reason);
        }
        EXPECT_EQ(names(final_acc->run_list[0]), r.run0);
        if (r.nodes.size() > 1) {
            EXPECT_EQ(names(final_acc->run_list[1]), r.run1);
        }
    }
}

// Islands by their idle machines at the current space against the
// machines the step should take from each: those that fit first, the
// tightest of them first; of the others the one with more idle machines.
TEST_F(PlacementCombiningTest, IslandsThatFitComeFirstTightestFirstTheOthersByMoreIdleMachines) {
    struct Row {
        const char* name;
        int idle_a, idle_b;
        bool a_first, b_first;
    };
    const Row rows[] = {
        {"both short, equal idle counts: unordered", 2, 2, false, false},
        {"both short: more idle machines first", 1, 2, false, true},
        {"both fit: fewer idle machines first", 5, 4, false, true},
        {"one fits", 3, 2, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cmIsland a("A"), b("B");
        a._optimal_step_nodes = b._optimal_step_nodes = 3;
        a._num_idle_machines_avail.increaseVirtual(r.idle_a, 0, 0);
        b._num_idle_machines_avail.increaseVirtual(r.idle_b, 0, 0);
        EXPECT_EQ(IslandLessThan()(&a, &b), r.a_first);
        EXPECT_EQ(IslandLessThan()(&b, &a), r.b_first);
    }
}

// Supernode packing over per-supernode candidates built by hand; each
// candidate's index is its place in the row.
TEST_F(PlacementCombiningTest, PackingTakesTheFewestSupernodesThatCoverTheStep) {
    struct Cand {
        std::vector<std::vector<int>> run, non_pref;
        int master_needed = 0;
    };
    struct Row {
        const char* name;
        std::vector<std::pair<int, int>> nodes;
        int master_needed;  // of the step's candidate
        std::vector<Cand> cands;
        int result;
        std::string index_list;
        std::string run0, run1;
        int satisfy;  // 99: left as it was
    };
    const Row rows[] = {
        {"capacities 2, 4, 3 with max 6: the two largest", {{6, 6}}, 0,
         {{{{0, 1}}, {}}, {{{2, 3, 4}}, {{5}}}, {{{6, 7, 8}}, {}}}, 1, "1,2", " m2 m3 m4 m5 m6 m7", "", 99},
        {"short of the maximum, at the minimum", {{3, 6}}, 0, {{{{0, 1}}, {}}, {{{2}}, {{3}}}}, 0, "0,1",
         " m0 m1 m2 m3", "", 99},
        {"below the minimum", {{5, 6}}, 0, {{{{0, 1}}, {}}, {{{2}}, {{3}}}}, -1, "", "", "", 4},
        // The candidate that would reach the maximum provides no master and
        // none before it did: it is passed over for the next, which does;
        // the master candidate is merged first and whole.
        {"the master-skip", {{6, 6}}, 1,
         {{{{0, 1, 2, 3}}, {}, 1}, {{{4, 5, 6}}, {}, 1}, {{{7, 9}}, {}, 0}}, 1, "0,2", " m7 m9 m0 m1 m2 m3", "", 99},
        {"two nodes whose second capacity falls short", {{1, 1}, {3, 3}}, 0, {{{{0}, {1}}, {}}, {{{2}, {3}}, {}}}, -1,
         "", "", "", 99},
        // The first candidate covers node 0 alone; node 1 is looked for by
        // second capacity, not by total (the middle candidate has more).
        {"two nodes, the first covered by one candidate", {{2, 2}, {2, 2}}, 0,
         {{{{0, 1, 2, 3}, {}}, {}}, {{{4, 5}, {6}}, {}}, {{{}, {7, 8}}, {}}}, 1, "0,2", " m0 m1", " m7 m8", 99},
        {"two nodes that cannot be covered together", {{2, 2}, {2, 2}}, 1,
         {{{{0, 1}, {2}}, {}, 1}, {{{3, 4}, {5}}, {}, 1}}, -1, "", "", "", 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cmStep* s = stepOf(r.nodes);
        s->max_cluster_tasks_virtual = 100;
        if (r.master_needed) s->class_rec->flags |= ClassRec::MASTER_NODE_REQUIREMENT;
        if (r.master_needed) machines[9]->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE, true);
        std::vector<Accumulator*> list;
        for (size_t i = 0; i < r.cands.size(); ++i) {
            auto run = r.cands[i].run;
            auto non_pref = r.cands[i].non_pref;
            run.resize(r.nodes.size());
            non_pref.resize(r.nodes.size());
            Accumulator* c = candidate(run, non_pref);
            c->index = static_cast<int>(i);
            c->master_needed = r.cands[i].master_needed;
            list.push_back(c);
        }
        Accumulator* final_acc = candidate(std::vector<std::vector<int>>(r.nodes.size()));
        final_acc->master_needed = r.master_needed;
        int satisfy = 99;
        EXPECT_EQ(packingSupernodeAcc(s, list, final_acc, satisfy), r.result);
        EXPECT_EQ(std::string(final_acc->index_list.data()), r.index_list);
        EXPECT_EQ(names(final_acc->run_list[0]), r.run0);
        EXPECT_EQ(final_acc->run_list_count[0], final_acc->run_list[0].size());
        if (r.nodes.size() > 1) {
            EXPECT_EQ(names(final_acc->run_list[1]), r.run1);
        }
        EXPECT_EQ(satisfy, r.satisfy);
        machines[9]->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE, false);
    }
}

TEST_F(PlacementCombiningTest, SolutionAdjustmentKeepsTheLargestSpareCandidatesAndAMasterProvider) {
    cmStep* s = stepOf({{1, 1}, {1, 1}});
    Accumulator* a = candidate({{0, 1, 2}, {}});
    Accumulator* b = candidate({{3}, {}});
    Accumulator* c = candidate({{4, 5}, {}});
    Accumulator* needed = candidate({{6, 7, 8, 9}, {10}});
    // Every candidate but the one that holds node 1 could go on its own;
    // together they are more than the surplus of 3: the largest stays.
    std::vector<Accumulator*> list{needed, b, a, c};
    adjustSolutionList(3, 0, list, s);
    EXPECT_EQ(list, (std::vector<Accumulator*>{needed, a}));

    // A class that needs a master: no kept candidate provides one, so the
    // last spare one (in size order) that does stays too.
    s->class_rec->flags |= ClassRec::MASTER_NODE_REQUIREMENT;
    for (Accumulator* x : {a, b, c, needed}) x->master_needed = 1;
    b->master_needed = 0;
    list = {needed, b, a, c};
    adjustSolutionList(3, 0, list, s);
    EXPECT_EQ(list, (std::vector<Accumulator*>{needed, b, a}));
}

TEST_F(PlacementCombiningTest, MergingSupernodesTakesAMachineOnceAndNothingWithoutAMaster) {
    cmStep* s = stepOf({{1, 1}, {1, 1}});
    // m0 is on both nodes' non-preferred lists: node 0 takes it, its entry
    // for node 1 is given back, node 1 takes m1.
    Accumulator* twice = candidate({{}, {}}, {{0}, {0, 1}});
    Accumulator* final_acc = candidate({{}, {}});
    std::vector<Accumulator*> list{twice};
    mergeSupernodeAcc(s, list, final_acc);
    EXPECT_EQ(names(final_acc->run_list[0]), " m0");
    EXPECT_EQ(names(final_acc->run_list[1]), " m1");
    EXPECT_EQ(twice->non_pref_list[1].size(), 0);
    EXPECT_EQ(final_acc->task_count, 2);

    Accumulator* no_master = candidate({{2}, {3}});
    no_master->master_needed = 1;
    Accumulator* waiting = candidate({{}, {}});
    waiting->master_needed = 1;
    list = {no_master};
    mergeSupernodeAcc(s, list, waiting);
    EXPECT_EQ(waiting->run_list[0].size() + waiting->run_list[1].size(), 0);
    EXPECT_EQ(names(no_master->run_list[0]), " m2");
}

}  // namespace
