/*
 * Runs four of Hard's node selection methods (blocking, packing, host list and task geometry)
 * against small clusters built for each row of a table. A row builds its machines and one step,
 * then a fresh Accumulator goes through the method; the result code, the machines chosen, the
 * reasons and the trace become one text that is compared with an expected file named after the
 * row. Machines must exist before the step, because the step builders mark the machines present at
 * that moment as matching. Each row runs between its own TearDown and SetUp, so no row sees
 * another's reservations or counts. Two further tests look at the non-preferred list of task
 * geometry and at the machine references a selection hands back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "HoldAndDeferFixture.h"
#include "SelectionTranscript.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/RunPolicy.h"
#include "job/CvNetworkUsage.h"
#include "records/ClassRec.h"
#include "machines/cmMachineGroup.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "FixtureReservations.h"
#include "scheduling/Hard.h"
#include "scheduling/SchedStructs.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"
#include "util/BitVector.h"
#include "util/VirtualSpaces.h"

namespace {

using selection_transcript::readFile;
using selection_transcript::reasons;
using selection_transcript::transcript;

// Names the Hard method that select() calls; a new value needs a branch there.
enum class Method { BLOCKING, PACKING, HOSTLIST, TASK_GEOMETRY };

// Per node its machines with the tasks each takes.
std::string candidate(Accumulator& acc, int nodes) {
    // The count is printed from run_list_count and not from the list's length, so a list and a
    // count that disagree show up in the compared text. Two machines with 4 tasks each give "node
    // 0 run: m0=4 m1=4 | count 2". The Accumulator must have been made for at least `nodes` nodes.
    std::string out;
    for (int n = 0; n < nodes; ++n) {
        out += "node " + std::to_string(n) + " run:";
        for (Machine_Allocation* ma : acc.run_list[n])
            out += std::string(" ") + ma->cm_machine->name.data() + "=" + std::to_string(ma->num_tasks);
        out += " | count " + std::to_string(acc.run_list_count[n]) + "\n";
    }
    out += "tasks " + std::to_string(acc.task_count) + " workers_needed " + std::to_string(acc.workers_needed) + "\n";
    return out;
}

// The using declarations and the overrides are public because the row lambdas and runTable are not
// members, yet they reach the fixture's machines and call SetUp and TearDown themselves.
class NodeMethodsTest : public HoldAndDeferFixture {
public:
    using HoldAndDeferFixture::addMachine;
    using HoldAndDeferFixture::addStep;
    using HoldAndDeferFixture::machines;
    using HoldAndDeferFixture::steps;
    using HoldAndDeferFixture::sink;
    using HoldAndDeferFixture::clock;
    using HoldAndDeferFixture::daemon;
    using HoldAndDeferFixture::classRecord;
    using HoldAndDeferFixture::dir;

    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        hard = std::make_unique<Hard>();
        // The same width as the bit vectors made by matchAll and qualifiedEarlier and as
        // node_qualified, all of which are indexed by a machine's index_number. A machine with an
        // index of 64 or more would fall outside them.
        hard->set_number_bits(64);
        // Trace lines are part of the compared text, so a change of these flags can change the
        // expected files.
        printer.setFlags(D_ALWAYS | D_SCHED | D_CM | 0x100000000ULL);
        virtual_spaces().initialize();
        // The returned text is dropped here; runTable calls reasons() again once the selection has
        // run.
        reasons();
    }
    void TearDown() override {
        // Reservations go first, while the steps that may be bound to them still exist. The base
        // fixture, which the machines and steps come from, is torn down last.
        release_fixture_reservations(held, steps);
        virtual_spaces().initialize();
        hard.reset();
        // Adding the negated count brings each machine back to 0: a row that added 1 gets -1 here.
        for (cmMachine* m : machines) m->addVirtuallyPreemptedSteps(-m->virtually_preempted_step_count);
        HoldAndDeferFixture::TearDown();
    }

    // Machines m0.. with `slots` starters and initiators each.
    void cluster(std::initializer_list<int> slots) {
        // Numbering goes on from the machines already there, so a second call after two machines
        // starts at m2.
        int i = static_cast<int>(machines.size());
        for (int s : slots) {
            // For 4 slots this gives "S:4:0 C:batch:4:0:0". The class is the one the step builders
            // name in their steps.
            const std::string policy = "S:" + std::to_string(s) + ":0 C:batch:" + std::to_string(s) + ":0:0";
            addMachine({"m" + std::to_string(i++), policy});
        }
    }
    // Every machine matches node n.
    void matchAll(cmStep* s) {
        // Covers the machines and nodes present at the time of the call, so the builders call it
        // last. A node's earlier vector is deleted before it is replaced, which makes a second
        // call on the same step harmless.
        int n = 0;
        s->nodes().list.traverse([&](Node*) {
            if (s->step_vector.size() <= static_cast<size_t>(n)) s->step_vector.resize(n + 1, nullptr);
            auto* v = new BitVector(64, 0);
            for (cmMachine* m : machines) v->set(m->index_number);
            delete s->step_vector[n];
            s->step_vector[n] = v;
            ++n;
        });
    }
    cmStep* blockingStep(int tasks, int blocking) {
        // The task count fills the two places where hostListStep passes 1 and 1, with one task in
        // the place where that one passes `tasks`: many nodes of one task, not one node of many.
        cmStep* s = addStep({"s1", "batch", tasks, tasks, 1, true});
        s->stepVars().blockingKind = StepVars::BLOCKING_VALUE;
        s->stepVars().blocking = blocking;
        matchAll(s);
        return s;
    }
    cmStep* packingStep(int tasks) {
        // Same shape as blockingStep, but with unlimited blocking there is no factor to set.
        cmStep* s = addStep({"s1", "batch", tasks, tasks, 1, true});
        s->stepVars().blockingKind = StepVars::BLOCKING_UNLIMITED;
        matchAll(s);
        return s;
    }
    // One node per host named, each of `tasks` tasks.
    cmStep* hostListStep(const std::vector<std::string>& hosts, int tasks = 1) {
        // addStep already made the node for the first host, so the loop below starts at 1. A host
        // may be named twice: {"m0", "m0"} gives two nodes that both want m0.
        cmStep* s = addStep({"s1", "batch", 1, 1, tasks, true});
        for (size_t i = 1; i < hosts.size(); ++i) {
            auto* node = new Node;
            node->instances(1, 1);
            auto* task = new Task;
            task->numTasks(tasks);
            node->addTask(task);
            s->addNode(node);
        }
        // Node i gets index i, which is also the place of its host in host_list; the two must be
        // filled in the same order.
        int i = 0;
        s->nodes().list.traverse([&](Node* n) { n->hostListIndex(i++); });
        for (const std::string& h : hosts) s->host_list.push_back(string(h.c_str()));
        matchAll(s);
        return s;
    }
    // One node of `tasks` tasks per position, filled in node order; each
    // machine's first usable position from `qualified` (0 when not given).
    cmStep* geometryStep(int nodes, std::vector<int> qualified = {}, const std::string& preferences = "",
                         int tasks = 1) {
        StepSpec spec{"s1", "batch", 1, 1, tasks, true};
        spec.preferences = preferences;
        cmStep* s = addStep(spec);
        for (int n = 1; n < nodes; ++n) {
            auto* node = new Node;
            node->instances(1, 1);
            auto* task = new Task;
            task->numTasks(tasks);
            node->addTask(task);
            s->addNode(node);
        }
        // Position n is filled by node n. A row may overwrite the order afterwards, as the one
        // that names node 0 twice does.
        for (int n = 0; n < nodes; ++n) s->task_ordering.push_back(n);
        // Indexed by machine index and not by position. {1, 2, 0} says that m0 is first usable at
        // position 1, m1 at position 2 and m2 at position 0; machines beyond the end of the list
        // keep 0.
        s->node_qualified.assign(64, 0);
        for (size_t i = 0; i < qualified.size() && i < machines.size(); ++i)
            s->node_qualified[static_cast<size_t>(machines[i]->index_number)] = qualified[i];
        matchAll(s);
        return s;
    }
    // A usage of a switch network no adapter of the machines is on.
    static void unservedUsage(cmStep* s) {
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(77);
        net->setSubsystem(CvNetworkUsage::IP);
        s->runningForWrite().network_usages.push_back(net);  // the step's reference
    }
    // Every host of the step qualified on an earlier fabric apart from it.
    static void qualifiedEarlier(NodeMethodsTest& t, Accumulator& acc) {
        // Marks every machine in both vectors for every node, as if a previous pass had let them
        // all through. The host list row with an interactive m0 shows the effect: a batch step
        // still gets result 0, since the machine's mode is not held against it a second time.
        const size_t nodes = acc.run_list.size();
        acc.stepVector_checkHistory.resize(nodes, nullptr);
        acc.stepVector_reusable.resize(nodes, nullptr);
        for (size_t n = 0; n < nodes; ++n) {
            acc.stepVector_checkHistory[n] = new BitVector(64, 0);
            acc.stepVector_reusable[n] = new BitVector(64, 0);
            for (cmMachine* m : t.machines) {
                acc.stepVector_checkHistory[n]->set(m->index_number);
                acc.stepVector_reusable[n]->set(m->index_number);
            }
        }
    }
    void mode(cmMachine* m, const char* mode) { m->getRunPolicy()->machine_mode = mode; }
    void group(std::initializer_list<cmMachine*> members) {
        for (cmMachine* m : members) {
            // The state is set before the grouping, so Hard groups a machine that is already Idle.
            m->set_startd_state("Idle");
            hard->groupMachine(m);
        }
    }
    // A reservation begun a minute ago, for an hour, over the machines.
    void reserve(const char* id, const std::vector<cmMachine*>& members) {
        // Virtual space 0 is set to the current time first, so the reservation is in force there:
        // 60 of its 3600 seconds have passed and 3540 are left.
        virtual_spaces().setTimeAtVirtualSpace(0, clock.now().tv_sec);
        enter_fixture_reservation(held, id, clock.now().tv_sec - 60, 3600, members);
    }
    // Each task of the step asks for `per_task` floating licences.
    static void licences(cmStep* s, unsigned long per_task) {
        // Adds to the tasks that exist now, so the step's nodes must be complete. Two nodes of 2
        // tasks at 1 licence each come to 4 for the step.
        s->nodes().list.traverse(
            [&](Node* n) { n->tasks().list.traverse([&](Task* t) { t->addResourceReq("licence", per_task); }); });
    }
    // The step bound to a reservation begun a minute ago, over no machine,
    // holding `held_licences` floating licences.
    void boundToReservation(cmStep* s, unsigned long held_licences) {
        // The machine list is empty, so this reservation takes no machine away from the step and
        // only its licences matter.
        cmReservation* r = enter_fixture_reservation(held, "rs.1", clock.now().tv_sec - 60, 3600, {});
        r->floatingResources().addResource("licence", held_licences);
        // The reference belongs to the bound_reservation pointer set on the next line, apart from
        // the entry in `held`.
        r->get_ref("test");
        s->bound_reservation = r;
    }
    // The cluster's floating licences, `in_use` of them in use.
    static void clusterLicencesInUse(unsigned long in_use) {
        CvConfig::this_cluster->getResource("licence", 0)->amount().setReal(in_use);
    }
    void onReservationPath(const std::vector<cmMachine*>& members) {
        // The queue is changed under its write lock. Machines stay on the path until
        // leaveReservationPath, which has to run before the machines are torn down.
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        for (cmMachine* m : members) daemon->RESserverpath.enqueue(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }
    void leaveReservationPath() {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        // Goes over all the fixture's machines, including those a row never put on the path, so
        // the caller need not remember which ones it added.
        for (cmMachine* m : machines) daemon->RESserverpath.dequeue(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }

    int select(Method method, cmStep* s, Accumulator& acc, int whatfor) {
        switch (method) {
        case Method::BLOCKING: return hard->schedule_by_blocking(s, &acc, 0, whatfor);
        case Method::PACKING: return hard->schedule_by_packing(s, &acc, 0, whatfor);
        case Method::HOSTLIST: return hard->schedule_by_hostlist(s, &acc, 0, whatfor);
        case Method::TASK_GEOMETRY: return hard->schedule_by_task_geometry(s, &acc, 0, whatfor);
        }
        // No row expects -3, so a Method without a branch above fails its row.
        return -3;
    }

    std::unique_ptr<Hard> hard;
    // Filled by reserve and boundToReservation and released in TearDown.
    std::vector<cmReservation*> held;
};

// The name is also the base name of the expected file, and the four tables share one directory, so
// it must be unique across them and a renamed row needs its file renamed.
struct MethodCase {
    const char* name;
    Method method;
    // Called after SetUp on an empty cluster; adds the machines, then the step, and returns the
    // step to select for.
    std::function<cmStep*(NodeMethodsTest&)> build;
    int expected;
    // Handed on to the method as its last argument. The rows for a reservation pass 1.
    int whatfor = 0;
    // Sets up the check state an earlier fabric of the attempt left.
    std::function<void(NodeMethodsTest&, Accumulator&)> earlier_fabric = nullptr;
    // With dispatching-cycle records on: the data the method adds to the
    // step's record of the attempt is shown too.
    bool recorded = false;
};

// The method's call with dispatching-cycle records on and a record for the
// step; the data the record holds after it.
std::string recordedSelection(NodeMethodsTest& t, const MethodCase& c, cmStep* s, Accumulator& acc, int& result) {
    const std::string ras_dir = t.dir + "/ras";
    mkdir(ras_dir.c_str(), 0700);
    auto* ras = new RASModule((ras_dir + "/CM.RAS").c_str(), rastest::kQueueForEveryRecord, 1000, "", "", "w");
    ras->processTraceFlags("DP");
    // The default module is global, so it is reset to null at the end; otherwise later rows would
    // go on recording.
    RASModule::setDefRASModule(ras);
    s->cycleRecordsForWrite().scheRASMsg = new RASMsg(RAS_INFO);
    result = t.select(c.method, s, acc, c.whatfor);
    // raw_data belongs to the message, so it is copied into the string before the message is
    // deleted. A null pointer becomes an empty record.
    const char* data = s->cycleRecords().scheRASMsg->fields().raw_data;
    std::string out = "-- record\n" + std::string(data ? data : "") + "\n";
    delete s->cycleRecords().scheRASMsg;
    s->cycleRecordsForWrite().scheRASMsg = nullptr;
    RASModule::setDefRASModule(nullptr);
    return out;
}

// After the builder, a row gives the expected result, whatfor, the earlier fabric and whether to
// record: "0, 0, nullptr, true" expects 0, passes whatfor 0, has no earlier fabric and shows the
// record.
std::vector<MethodCase> blockingCases() {
    using T = NodeMethodsTest;
    return {
        {"blocking_10_by_4_over_three_machines_of_4", Method::BLOCKING,
         [](T& t) {
             // 10 tasks by 4 are two blocks of 4 and a remainder of 2, which three machines of 4
             // can hold.
             t.cluster({4, 4, 4});
             return t.blockingStep(10, 4);
         },
         0, 0, nullptr, true},
        {"blocking_10_by_4_on_one_machine_of_10", Method::BLOCKING,
         [](T& t) {
             t.cluster({10});
             return t.blockingStep(10, 4);
         },
         0},
        {"blocking_3_free_slots_never_take_a_block_of_4", Method::BLOCKING,
         [](T& t) {
             // A remainder of 2 would fit on either machine, but a whole block of 4 fits on
             // neither.
             t.cluster({3, 3});
             return t.blockingStep(10, 4);
         },
         1},
        {"blocking_scale_across_retries_the_remainder", Method::BLOCKING,
         [](T& t) {
             // Both machines have room for the remainder of 2, and the two blocks of 4 still find
             // no place, so the result stays 1 with the flag set.
             t.cluster({3, 2});
             cmStep* s = t.blockingStep(10, 4);
             s->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
             return s;
         },
         1},
        {"blocking_machines_of_a_reservation_overlap", Method::BLOCKING,
         [](T& t) {
             // The two blocks of 4 need two machines, and with m0 and m1 reserved only m2 is left.
             t.cluster({4, 4, 4});
             t.reserve("res.1", {t.machines[0], t.machines[1]});
             return t.blockingStep(8, 4);
         },
         1, 0, nullptr, true},
        {"blocking_for_a_reservation_offers_max_machine_tasks", Method::BLOCKING,
         [](T& t) {
             t.cluster({4, 4, 4});
             t.reserve("res.1", {t.machines[0], t.machines[1]});
             t.onReservationPath({t.machines[0], t.machines[1]});
             // Here the per-machine limits set below count: m0 offers 3 and m1 offers 5, each good
             // for one block of 3, which makes the 6 tasks. That both machines are reserved does
             // not keep them out.
             cmStep* s = t.blockingStep(6, 3);
             s->max_machine_tasks.set(t.machines[0]->index_number, t.machines[0]->machine_group_index(), 3);
             s->max_machine_tasks.set(t.machines[1]->index_number, t.machines[1]->machine_group_index(), 5);
             return s;
         },
         0, 1},
        {"blocking_second_idle_group_member_takes_the_result", Method::BLOCKING,
         [](T& t) {
             t.cluster({4, 4});
             t.group({t.machines[0], t.machines[1]});
             cmStep* s = t.blockingStep(8, 4);
             s->nodeUsage(Step::NOT_SHARED);
             return s;
         },
         0},
        {"blocking_cluster_task_bound_below_the_tasks", Method::BLOCKING,
         [](T& t) {
             // The machines have 12 free slots for 10 tasks, so it is the bound of 6 that stops
             // the step.
             t.cluster({4, 4, 4});
             cmStep* s = t.blockingStep(10, 4);
             s->max_cluster_tasks_virtual = 6;
             return s;
         },
         1},
        {"blocking_factor_0_is_refused", Method::BLOCKING,
         [](T& t) {
             // A factor of 0 is refused with -1, where too little room gives 1.
             t.cluster({4});
             return t.blockingStep(4, 0);
         },
         -1},
        {"blocking_no_machine_qualifies", Method::BLOCKING,
         [](T& t) {
             // The last field is an expression that is always false. matchAll still sets the
             // machine's bit, so the -1 does not come from a missing match.
             t.addMachine({"m0", "S:4:0 C:batch:4:0:0", "(1 == 0)"});
             return t.blockingStep(4, 2);
         },
         -1},
    };
}

std::vector<MethodCase> packingCases() {
    using T = NodeMethodsTest;
    return {
        {"packing_10_over_8_4_4", Method::PACKING,
         [](T& t) {
             // The largest machine stands in the middle, so an order by free slots differs from
             // the order of creation. Taken largest first, 8 and 2 make the 10 tasks.
             t.cluster({4, 8, 4});
             return t.packingStep(10);
         },
         0, 0, nullptr, true},
        {"packing_equal_slots_in_evaluation_order", Method::PACKING,
         [](T& t) {
             t.cluster({4, 4, 4});
             // The slots are equal, so this count is the only thing that sets m2 apart from the
             // others. TearDown takes it back.
             t.machines[2]->addVirtuallyPreemptedSteps(1);
             return t.packingStep(6);
         },
         0},
        {"packing_cluster_task_bound_6", Method::PACKING,
         [](T& t) {
             t.cluster({8});
             // Both limits lie below the 10 tasks, the 8 slots and the bound of 6; which one was
             // applied shows in the compared text, not in the result.
             cmStep* s = t.packingStep(10);
             s->max_cluster_tasks_virtual = 6;
             return s;
         },
         1},
        {"packing_machines_of_a_reservation_overlap", Method::PACKING,
         [](T& t) {
             t.cluster({4, 4, 4});
             t.reserve("res.1", {t.machines[0], t.machines[1]});
             return t.packingStep(8);
         },
         1, 0, nullptr, true},
        {"packing_machine_with_no_slot_is_reusable_not_listed", Method::PACKING,
         [](T& t) {
             t.cluster({4, 4});
             t.onReservationPath({t.machines[0], t.machines[1]});
             cmStep* s = t.packingStep(4);
             // Only m1 gets a limit, so m0 has nothing to offer and m1 carries all 4 tasks.
             s->max_machine_tasks.set(t.machines[1]->index_number, t.machines[1]->machine_group_index(), 4);
             return s;
         },
         0, 1},
        {"packing_reservation_holds_the_licences_the_cluster_lacks", Method::PACKING,
         [](T& t) {
             t.cluster({4, 4});
             // The 4 tasks need 4 licences. All of the cluster's are in use, so result 0 means
             // that they came from the bound reservation.
             cmStep* s = t.packingStep(4);
             T::licences(s, 1);
             t.boundToReservation(s, 4);
             T::clusterLicencesInUse(12);
             return s;
         },
         0},
        {"packing_for_a_reservation_offers_max_machine_tasks", Method::PACKING,
         [](T& t) {
             t.cluster({4, 4, 4});
             t.reserve("res.1", {t.machines[0], t.machines[1]});
             t.onReservationPath({t.machines[0], t.machines[1]});
             cmStep* s = t.packingStep(6);
             // 2 and 4 are exactly the 6 tasks, so both machines must be used to their limit.
             s->max_machine_tasks.set(t.machines[0]->index_number, t.machines[0]->machine_group_index(), 2);
             s->max_machine_tasks.set(t.machines[1]->index_number, t.machines[1]->machine_group_index(), 4);
             return s;
         },
         0, 1},
    };
}

std::vector<MethodCase> hostListCases() {
    using T = NodeMethodsTest;
    return {
        {"hostlist_second_name_not_in_the_cluster", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             return t.hostListStep({"m0", "nowhere", "m1"});
         },
         -1},
        {"hostlist_interactive_step_on_a_batch_machine", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             t.mode(t.machines[0], "batch");
             cmStep* s = t.hostListStep({"m0"});
             s->step_type = cmStep::INTERACTIVE;
             return s;
         },
         -1, 0, nullptr, true},
        {"hostlist_batch_step_on_an_interactive_machine", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             t.mode(t.machines[0], "interactive");
             t.mode(t.machines[1], "general");
             return t.hostListStep({"m0", "m1"});
         },
         -1},
        {"hostlist_machine_off_the_server_path_is_unavailable", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2});
             // This machine does not come from addMachine, so it is not among the fixture's
             // machines and matchAll sets no bit for it. The reference from the lookup is given
             // back at once.
             Machine* off = Machine::get_machine("off");
             off->rel_ref(nullptr);
             return t.hostListStep({"m0", "off"});
         },
         -1},
        {"hostlist_machine_of_a_reservation_overlaps", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             // m1 is free, but a host list names the machine for every node, so one reserved host
             // is enough to refuse the step.
             t.reserve("res.1", {t.machines[0]});
             return t.hostListStep({"m0", "m1"});
         },
         -1, 0, nullptr, true},
        {"hostlist_for_a_reservation_takes_hosts_unchecked", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             t.onReservationPath({t.machines[0], t.machines[1]});
             // Both of m1's slots are busy, and the host is taken all the same when the selection
             // is for a reservation.
             t.machines[1]->tasks_running.increaseReal(2, 0);
             return t.hostListStep({"m1", "m0"});
         },
         0, 1},
        {"hostlist_one_machine_with_room_for_both_nodes", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2});
             return t.hostListStep({"m0", "m0"});
         },
         0, 0, nullptr, true},
        {"hostlist_one_machine_with_room_for_one_node_only", Method::HOSTLIST,
         [](T& t) {
             // Two nodes of 2 tasks need 4 slots. After the first node only 1 of the 3 is left.
             t.cluster({3});
             return t.hostListStep({"m0", "m0"}, 2);
         },
         -1},
        {"hostlist_resource_failures_only_try_the_next_fabric", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             t.machines[0]->tasks_running.increaseReal(2, 0);
             return t.hostListStep({"m0", "m1"});
         },
         -1},
        {"hostlist_second_fabric_checks_only_resources", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             t.mode(t.machines[0], "interactive");
             return t.hostListStep({"m0", "m1"});
         },
         0, 0, T::qualifiedEarlier},
        {"hostlist_adapter_failures_only_try_the_next_fabric", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.hostListStep({"m0", "m1"});
             // With the earlier checks already passed on both hosts, the adapter is the only thing
             // that fails, and the result is 1 and not -1.
             T::unservedUsage(s);
             return s;
         },
         1, 0, T::qualifiedEarlier},
        {"hostlist_reservation_holds_the_licences_the_cluster_lacks", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.hostListStep({"m0", "m1"});
             T::licences(s, 1);
             t.boundToReservation(s, 2);
             T::clusterLicencesInUse(12);
             return s;
         },
         0},
        {"hostlist_reservation_holds_licences_for_one_node_only", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.hostListStep({"m0", "m1"});
             // The two nodes need 2 licences, and the bound reservation holds 1.
             T::licences(s, 1);
             t.boundToReservation(s, 1);
             return s;
         },
         -1},
        {"hostlist_cluster_licences_for_one_node_of_two", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.hostListStep({"m0", "m1"});
             // Two nodes at 7 come to 14. The geometry rows put the cluster's total at 12, so one
             // node fits and 5 are left for the other.
             T::licences(s, 7);
             return s;
         },
         -1},
        {"hostlist_soft_binding_before_the_reservation_is_in_use_draws_on_the_cluster", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.hostListStep({"m0", "m1"});
             T::licences(s, 1);
             t.boundToReservation(s, 2);
             // The reservation holds the 2 licences needed, as in the row that succeeds, but under
             // soft binding they are not drawn on here, and the cluster has none free.
             s->setReservationBindingMethod(RESERVATION_BIND_SOFT);
             T::clusterLicencesInUse(12);
             return s;
         },
         -1},
        {"hostlist_adapter_failure_beside_another_failure", Method::HOSTLIST,
         [](T& t) {
             t.cluster({2, 2});
             // An unknown host beside the adapter failure turns the 1 of the adapter-only row into
             // -1.
             cmStep* s = t.hostListStep({"m0", "nowhere"});
             T::unservedUsage(s);
             return s;
         },
         -1, 0, T::qualifiedEarlier},
    };
}

std::vector<MethodCase> taskGeometryCases() {
    using T = NodeMethodsTest;
    return {
        {"geometry_top_row_then_later_positions_from_their_slots", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({1, 1, 1});
             // Each machine is first usable at a different position: m2 at 0, m0 at 1 and m1 at 2,
             // so there is one for each of the three.
             return t.geometryStep(3, {1, 2, 0});
         },
         0, 0, nullptr, true},
        {"geometry_slot_lists_bounded_by_their_distance_to_the_top_row", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({1, 1, 1, 1});
             // Only m3 is usable at position 0. The other three all start at position 1, and
             // positions 1 and 2 need just two of them.
             return t.geometryStep(3, {1, 1, 1, 0});
         },
         0},
        {"geometry_master_only_machine_fills_node_0_and_no_other", Method::TASK_GEOMETRY,
         [](T& t) {
             t.addMachine({"w0", "S:1:0 C:batch:1:0:0"});
             t.addMachine({"master", "S:1:0 C:batch:1:0:0", "", true});
             t.addMachine({"master2", "S:1:0 C:batch:1:0:0", "", true});
             t.addMachine({"w1", "S:1:0 C:batch:1:0:0"});
             cmStep* s = t.geometryStep(3);
             // The class now requires a master node. Of the two masters only one can serve, at
             // node 0, so w0 and w1 have to fill the other two nodes.
             s->class_rec->flags |= ClassRec::MASTER_NODE_REQUIREMENT;
             return s;
         },
         0},
        {"geometry_first_completing_machine_ends_the_walk", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({1, 1, 1});
             // Two positions are complete after two machines, so the third is not needed.
             return t.geometryStep(2);
         },
         0},
        {"geometry_preferences_missed_and_no_machine_left", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({1});
             return t.geometryStep(2, {}, "Machine == \"m0\"");
         },
         -1},
        {"geometry_a_machine_fills_one_position_only", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({1, 1});
             // Three positions face two machines, and since a machine fills a single position, one
             // stays empty whatever the preference says.
             return t.geometryStep(3, {1, 0}, "Machine == \"m1\"");
         },
         -1},
        // Two positions of 2 tasks, each task asking for a licence: what
        // the first position takes is not there for the second.
        {"geometry_licences_for_the_first_position_only", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.geometryStep(2, {}, "", 2);
             T::licences(s, 1);
             // Each position takes 2 licences. With 9 in use 3 are free: the first position leaves
             // 1, too few for the second.
             T::clusterLicencesInUse(9);
             return s;
         },
         -1},
        {"geometry_licences_for_every_position", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.geometryStep(2, {}, "", 2);
             T::licences(s, 1);
             // One fewer in use than in the row above, and the 4 licences for both positions fit.
             // 8 in use works and 9 does not, so the cluster's total is 12.
             T::clusterLicencesInUse(8);
             return s;
         },
         0},
        {"geometry_slot_checked_before_the_first_position_took_the_licences", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({2, 2});
             // m0 is first usable at position 1 and is looked at while 3 licences are still free.
             // Position 0 then takes 2, so the earlier check no longer holds when position 1 is
             // filled.
             cmStep* s = t.geometryStep(2, {1, 0}, "", 2);
             T::licences(s, 1);
             T::clusterLicencesInUse(9);
             return s;
         },
         -1},
        {"geometry_non_preferred_machines_after_the_licences_ran_out", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({2, 2});
             // No machine has this name, so both are non-preferred and are turned to only after
             // the preferred ones.
             cmStep* s = t.geometryStep(2, {}, "Machine == \"elsewhere\"", 2);
             T::licences(s, 1);
             T::clusterLicencesInUse(9);
             return s;
         },
         -1},
        // A second fabric looks only at the adapters of machines the first
        // one passed; each position it fills still draws its licences (m0
        // stays reusable for node 1 from the first fabric, hence 1).
        {"geometry_second_fabric_draws_the_licences_it_does_not_check", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.geometryStep(2, {}, "", 2);
             T::licences(s, 1);
             T::clusterLicencesInUse(9);
             return s;
         },
         1, 0, T::qualifiedEarlier},
        {"geometry_reservation_licences_for_the_first_position_only", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({2, 2});
             cmStep* s = t.geometryStep(2, {}, "", 2);
             T::licences(s, 1);
             // The 3 licences held cover the first position's 2 and leave 1. The cluster cannot
             // make up the difference, as all of its own are in use.
             t.boundToReservation(s, 3);
             T::clusterLicencesInUse(12);
             return s;
         },
         -1},
        {"geometry_task_order_naming_a_node_twice_is_refused", Method::TASK_GEOMETRY,
         [](T& t) {
             t.cluster({1, 1});
             cmStep* s = t.geometryStep(2);
             // Node 0 appears twice and node 1 not at all, so the step is refused although the
             // machines would be enough.
             s->task_ordering = {0, 0};
             return s;
         },
         -1},
    };
}

void runTable(NodeMethodsTest& t, const std::vector<MethodCase>& cases) {
    // It is enough for the variable to be set, even to nothing. Each file is then written and read
    // straight back, so the text comparison only shows that the write worked, while the checks of
    // the result and of selectedMGs still count.
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already called SetUp for the first row and will call TearDown after the last
        // one, so each row tears down first and sets up second to keep the pairs balanced.
        t.TearDown();
        t.SetUp();
        cmStep* s = c.build(t);
        const int nodes = s->nodes().list.size();
        std::string got;
        int result = 0;
        {
            // The Accumulator lives only in this block. The text is put together inside it,
            // because candidate() reads its lists, and it is gone before the machines leave the
            // path or are torn down.
            Accumulator acc(nodes);
            if (c.earlier_fabric) c.earlier_fabric(t, acc);
            // Cleared after the builder has run, so the trace holds only what the selection itself
            // writes.
            t.sink.clear();
            std::string record;
            if (c.recorded)
                record = recordedSelection(t, c, s, acc, result);
            else
                result = t.select(c.method, s, acc, c.whatfor);
            got = "-- result " + std::to_string(result) + "\n" + candidate(acc, nodes) + "-- reasons\n" + reasons() +
                  record + "-- trace\n" + transcript(t.sink.lines());
        }
        // Done for every row, whether or not its builder used the path, so that no machine is
        // still queued when the next row tears the fixture down.
        t.leaveReservationPath();
        EXPECT_EQ(result, c.expected);
        // A selection must leave no machine group behind in Hard, whichever way it ends.
        EXPECT_TRUE(t.hard->selectedMGs.empty());
        const std::string path = selection_transcript::expectedDir("node_methods") + c.name + ".txt";
        if (write) std::ofstream(path) << got;
        EXPECT_EQ(got, readFile(path)) << path;
    }
}

TEST_F(NodeMethodsTest, BlockingPlacesExplainsAndTracesAsItsExpectedFilesShow) { runTable(*this, blockingCases()); }

TEST_F(NodeMethodsTest, PackingPlacesExplainsAndTracesAsItsExpectedFilesShow) { runTable(*this, packingCases()); }

TEST_F(NodeMethodsTest, HostListPlacesExplainsAndTracesAsItsExpectedFilesShow) { runTable(*this, hostListCases()); }

TEST_F(NodeMethodsTest, TaskGeometryPlacesExplainsAndTracesAsItsExpectedFilesShow) {
    runTable(*this, taskGeometryCases());
}

}  // namespace

namespace {

// A machine saved on the non-preferred list for a position completes that
// position or a later one, never an earlier one.
TEST_F(NodeMethodsTest, ANonPreferredMachineServesOnlyItsPositionOrLaterOnes) {
    // saved_for is the position the machine was put aside for, and node_1 is the list expected for
    // node 1 after the call.
    struct Row {
        int saved_for;
        int result;
        const char* node_1;
    };
    // Node 0 is already filled, so position 1 is the open one. Saved for 0 or 1, m1 may complete
    // it; saved for 2 it comes too late in the order, and the step gets -1 with node 1 empty.
    for (const Row& row : {Row{0, 0, " m1"}, Row{1, 0, " m1"}, Row{2, -1, ""}}) {
        SCOPED_TRACE(row.saved_for);
        TearDown();
        SetUp();
        cluster({1, 1});
        cmStep* s = geometryStep(2, {}, "Machine == \"elsewhere\"");
        Accumulator acc(2);
        // The state a first pass would leave is set up by hand: m0 holds node 0, and each
        // allocation gets a reference before it goes into a list.
        auto* first = new Machine_Allocation;
        first->cm_machine = machines[0];
        first->get_ref("test");
        acc.run_list[0].insert_last(first);
        // The count is separate from the list and must be kept in step with it.
        acc.run_list_count[0] = 1;
        auto* saved = new Machine_Allocation;
        saved->cm_machine = machines[1];
        saved->get_ref("test");
        acc.non_pref_list[0].insert_last(saved);
        // Only this entry changes between rows; the list the machine is saved on stays the same.
        acc.non_pref_node[machines[1]->index_number] = row.saved_for;
        EXPECT_EQ(hard->preference_nodes_for_tg(s, &acc), row.result);
        EXPECT_EQ(selection_transcript::names(acc.run_list[1]), row.node_1);
    }
}

}  // namespace

namespace {

// Looking a machine up on a machine path hands out a reference; a node
// selection that looks its machines up gives every one back.
TEST_F(NodeMethodsTest, LookingMachinesUpOnThePathLeavesTheirReferencesAsTheyWere) {
    // by_nodes chooses schedule_by_nodes over schedule_by_hostlist for the same step.
    struct Row {
        const char* what;
        bool by_nodes;
        int whatfor;
    };
    for (const Row& row : {Row{"host list", false, 0}, Row{"host list for a reservation", false, 1},
                           Row{"by nodes for a reservation", true, 1}}) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        cluster({2, 2});
        onReservationPath({machines[0], machines[1]});
        cmStep* s = hostListStep({"m0", "m1"});
        // Counted after the machines joined the path and the step was built, so that only the
        // selection can change the numbers.
        std::vector<int> before;
        for (cmMachine* m : machines) before.push_back(m->display_ref());
        {
            // The block ends the Accumulator's life before the counts are compared, so references
            // it still held would not be mistaken for ones the selection kept.
            Accumulator acc(2);
            EXPECT_EQ(row.by_nodes ? hard->schedule_by_nodes(s, &acc, 0, row.whatfor)
                                   : hard->schedule_by_hostlist(s, &acc, 0, row.whatfor),
                      0);
        }
        // Compared while the machines are still on the path, as they were when `before` was
        // filled.
        for (size_t i = 0; i < machines.size(); ++i) EXPECT_EQ(machines[i]->display_ref(), before[i]) << i;
        leaveReservationPath();
    }
}

}  // namespace
