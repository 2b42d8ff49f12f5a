#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FixtureReservations.h"
#include "RecordsFixture.h"
#include "RunPolicyText.h"
#include "machines/cmMachine.h"
#include "config/CvSwitchAdapter.h"
#include "job/AdapterReq.h"
#include "machines/cmMachineGroup.h"
#include "machines/StepScheduleResult.h"
#include "scheduling/Hard.h"
#include "scheduling/StepVectorMap.h"
#include "scheduling/VectorMapShares.h"
#include "steps/cmJob.h"
#include "lib/thread/RASRecord.h"
#include "thread/RASModule.h"
#include "steps/MachineTaskMap.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "support/Bounds.h"
#include "util/BitVector.h"

namespace {

std::string expectedDir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/vector_map/";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string transcript(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) out += e;
    out = std::regex_replace(out, std::regex("Exiting\\([0-9]+\\)"), "Exiting(L)");
    out = std::regex_replace(out, std::regex("\\(([0-9]+)\\): Step"), "(L): Step");
    return out;
}

constexpr const char* kClasses =
    "class batch {\n}\nclass other {\n}\n"
    "FLOATING_RESOURCES = licence(4)\nSCHEDULE_BY_RESOURCES = licence scratch\n";

// Machines of four starters running class batch, on the daemon's server
// path and filed into machine groups by the backfill scheduler; steps of
// class batch whose nodes are given by their initiator counts.
class StepVectorMapTest : public RecordsFixture {
public:
    void start() {
        startWith(kClasses);
        hard = new Hard;
        delete daemon->the_scheduler;  // the configured one
        daemon->the_scheduler = hard;  // the daemon deletes it
        printer.setFlags(D_ALWAYS | 0x100000ULL | 0x100000000ULL | 0x20000000000ULL);
    }
    void TearDown() override {
        if (daemon) {
            daemon->clear_serverpath();
            daemon->releaseMachineGroups();
        }
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        machines.clear();
        release_fixture_reservations(reservations, bound);
        bound.clear();
        RecordsFixture::TearDown();
    }

    cmMachine* machine(const char* name, const char* policy = "S:4:0 C:batch:4:0:0") {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        EXPECT_TRUE(m->set_run_policy(runPolicy(policy)));
        m->set_initiators();
        m->setFlag(cmMachine::JOBS_UNVERIFIED, false);
        m->setFlag(cmMachine::STARTD_REPORTED, true);
        m->setFlag(cmMachine::STARTD_AVAILABLE, true);
        m->machprio = m->new_machprio = static_cast<float>(-static_cast<int>(machines.size()));
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->enqueue_serverpath(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        m->set_startd_state("Idle");
        machines.push_back(m);
        return m;
    }
    // The step bound to a reservation begun a minute ago holding `licences`
    // floating licences; each task of its first node asks for `per_task`.
    void boundToReservation(cmStep* s, unsigned long licences, unsigned long per_task) {
        bind_to_licence_reservation(reservations, bound, s, licences);
        s->firstNode()->tasks().list.first()->addResourceReq("licence", per_task);
    }
    // Files every machine into its group, as the startd intake does.
    void group() {
        for (cmMachine* m : machines) hard->groupMachine(m);
    }

    cmStep* step(const char* id, std::vector<int> initiators, const char* requirements = "") {
        cmStep* s = newStep(id);
        s->class_rec = daemon->classpath.do_get(const_cast<char*>("batch"));
        for (int inits : initiators) {
            auto* node = new Node;
            node->instances(1, 1);
            auto* task = new Task;
            task->numTasks(inits);
            node->addTask(task);
            node->requirements(requirements);
            s->addNode(node);
        }
        s->step_vector.assign(initiators.size(), nullptr);
        return s;
    }
    static void unservedUsage(cmStep* s) {
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(77);
        net->setSubsystem(CvNetworkUsage::IP);
        s->runningForWrite().network_usages.push_back(net);  // the step's reference
    }

    // The map of the step machine by machine: entry and bits per vector.
    std::string describe(cmStep* s) {
        std::string out;
        for (cmMachine* m : machines) {
            out += std::string(m->name.data()) + " " + std::to_string(scheduling::machine_tasks(s, m)) + " [";
            for (BitVector* v : s->step_vector) out += v && v->test(m->index_number) ? "1" : "0";
            out += "]";
            if (!s->node_qualified.empty())
                out += " seq " + std::to_string(s->node_qualified[static_cast<size_t>(m->index_number)]);
            out += "\n";
        }
        return out;
    }

    // The whole build: trace, map, counts and reasons.
    std::string build(cmStep* s) {
        sink.clear();
        hard->create_vector_map(s, 0);
        std::string out = "-- trace\n" + transcript(sink.lines());
        out += "-- map\n" + describe(s);
        out += "-- machine_usable " + std::to_string(s->machine_usable) + ", max_cluster_tasks " +
               std::to_string(s->max_cluster_tasks) + ", map_create_time " +
               (s->map_create_time == 0 ? "0" : "set") + ", vector bits " +
               std::to_string(s->step_vector.empty() || !s->step_vector[0] ? 0 : s->step_vector[0]->size()) + "\n";
        out += std::string("-- static_reasons\n") + s->static_reasons.data();
        return out;
    }
    int evaluations() const {
        int n = 0;
        for (const std::string& l : sink.lines()) n += l == "create_vector_map: pass runclass check\n";
        return n;
    }

    // A step's builds beside a regrouping of one member, then its map.
    void buildBesideRegrouping(const char* requirements, int moved_answer, int usable);

    Hard* hard = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmReservation*> reservations;
    std::vector<cmStep*> bound;
};

struct MapCase {
    const char* name;
    std::function<cmStep*(StepVectorMapTest&)> build;
    std::vector<int> entries;  // per machine, in creation order
    int evaluations;
};

std::vector<MapCase> mapCases() {
    using T = StepVectorMapTest;
    return {
        {"three_nodes_only_the_second_fits",
         [](T& t) {
             // Eight class initiators but four starters: the first and the
             // last node ask more than the machine starts.
             t.machine("m0", "S:4:0 C:batch:8:0:0");
             return t.step("s1", {8, 2, 6});
         },
         {4}, 1},
        {"adapters_fail_every_node",
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1", {1, 1});
             T::unservedUsage(s);
             return s;
         },
         {-7}, 1},
        {"no_node_tried",
         [](T& t) {
             t.machine("m0", "S:2:0 C:batch:8:0:0");
             t.machine("m1", "S:2:0 C:batch:8:0:0 C:other:4:0:0");
             return t.step("s1", {6, 5});
         },
         {0, 0}, 2},
        {"group_of_four_one_fails_its_requirements",
         [](T& t) {
             for (const char* n : {"m0", "m1", "m2", "m3"}) t.machine(n);
             t.group();
             return t.step("s1", {2}, "Machine != \"m2\"");
         },
         {4, 4, -9, 4}, 1},
        {"host_list_names_a_machine_for_each_node",
         [](T& t) {
             for (const char* n : {"m0", "m1", "m2"}) t.machine(n);
             t.group();
             cmStep* s = t.step("s1", {1, 1});
             int i = 0;
             s->nodes().list.traverse([&](Node* n) { n->hostListIndex(i++); });
             s->host_list = {string("m2"), string("m0")};
             return s;
         },
         {4, 0, 4}, 3},
        {"requirements_cannot_be_evaluated",
         [](T& t) {
             t.machine("m0");
             t.machine("m1");
             return t.step("s1", {1}, "NoSuchAttribute > 3");
         },
         {-8, -8}, 2},
        {"class_not_run_and_initiators_too_few",
         [](T& t) {
             t.machine("m0", "S:4:0 C:other:4:0:0");
             t.machine("m1", "S:4:0 C:batch:1:0:0");
             t.machine("m2", "S:4:0 C:batch:1:0:0");
             t.machine("m3");
             return t.step("s1", {2});
         },
         {-1, -5, -5, 4}, 3},
        {"every_refusal_on_two_machines",
         [](T& t) {
             // Two machines of each refusal and two that serve: each line
             // of the summary counts in the plural.
             t.machine("m0", "S:4:0 C:other:4:0:0");
             t.machine("m1", "S:4:0 C:other:4:0:0");
             t.machine("m2")->getRunPolicy()->machine_mode = "interactive";
             t.machine("m3")->getRunPolicy()->machine_mode = "interactive";
             t.machine("m4")->resources().resourceList().addResource("scratch", 2);
             t.machine("m5")->resources().resourceList().addResource("scratch", 2);
             t.machine("m6", "S:4:0 C:batch:1:0:0");
             t.machine("m7", "S:4:0 C:batch:1:0:0");
             for (const char* n : {"m8", "m9", "m10", "m11"}) t.machine(n);
             cmStep* s = t.step("s1", {2}, "Machine != \"m8\" && Machine != \"m9\"");
             s->firstNode()->tasks().list.first()->addResourceReq("scratch", 2);
             return s;
         },
         {-1, -1, -2, -2, -3, -3, -5, -5, -9, -9, 4, 4}, 10},
        {"interactive_machine_refuses_a_batch_job",
         [](T& t) {
             t.machine("m0")->getRunPolicy()->machine_mode = "interactive";
             t.machine("m1")->getRunPolicy()->machine_mode = "batch";
             return t.step("s1", {1});
         },
         {-2, 1 * 4}, 2},
        {"interactive_job_on_an_interactive_machine",
         [](T& t) {
             t.machine("m0")->getRunPolicy()->machine_mode = "interactive";
             t.machine("m1")->getRunPolicy()->machine_mode = "batch";
             cmStep* s = t.step("s1", {1});
             s->step_type = cmStep::INTERACTIVE;
             return s;
         },
         {4, -2}, 2},
        {"floating_resources_too_few",
         [](T& t) {
             // The cluster's licences suffice, the machine's scratch space
             // does not even with nothing running.
             t.machine("m0")->resources().resourceList().addResource("scratch", 5);
             t.machine("m1")->resources().resourceList().addResource("scratch", 20);
             cmStep* s = t.step("s1", {2});
             s->firstNode()->tasks().list.first()->addResourceReq("licence", 1);
             s->firstNode()->tasks().list.first()->addResourceReq("scratch", 4);
             return s;
         },
         {-3, 4}, 2},
        {"task_geometry_takes_the_first_node_that_fits",
         [](T& t) {
             for (const char* n : {"m0", "m1", "m2"}) t.machine(n);
             t.group();
             cmStep* s = t.step("s1", {8, 3, 1}, "Machine != \"m1\"");
             s->taskGeometry("{(0,1,2,3,4,5,6,7) (8,9,10) (11)}");
             s->task_ordering = {0, 1, 2};
             return s;
         },
         {4, -9, 4}, 1},
        {"scale_across_step_the_cluster_cannot_run",
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1", {1});
             s->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
             s->class_rec->max_total_tasks = 0;
             return s;
         },
         {0}, 0},
        {"reservation_holds_the_licences_the_cluster_lacks",
         [](T& t) {
             // Two tasks of four licences each: the cluster's four serve
             // none, the reservation's sixteen two instances.
             t.machine("m0");
             t.machine("m1");
             cmStep* s = t.step("s1", {2});
             t.boundToReservation(s, 16, 4);
             return s;
         },
         {4, 4}, 2},
        {"reservation_holds_licences_for_one_instance",
         [](T& t) {
             t.machine("m0", "S:8:0 C:batch:8:0:0");
             cmStep* s = t.step("s1", {2});
             t.boundToReservation(s, 8, 4);
             return s;
         },
         {2}, 1},
        {"step_resources_outside_the_floating_lists",
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1", {1});
             s->mutableStepResources().add("tape", 1);
             return s;
         },
         {0}, 0},
    };
}

// Each case built once on its machines: the entries, the bits, the trace
// and the explanation against its expected file.
TEST_F(StepVectorMapTest, EachCaseBuildsTheMapAndReasonsItsExpectedFileShows) {
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    for (const MapCase& c : mapCases()) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start();
        cmStep* s = c.build(*this);
        const std::string got = build(s);
        ASSERT_EQ(machines.size(), c.entries.size());
        for (size_t i = 0; i < machines.size(); ++i)
            EXPECT_EQ(scheduling::machine_tasks(s, machines[i]), c.entries[i]) << machines[i]->name.data();
        EXPECT_EQ(evaluations(), c.evaluations);
        const std::string path = expectedDir() + c.name + ".txt";
        if (write) std::ofstream(path) << got;
        EXPECT_EQ(got, readFile(path)) << path;
    }
}

TEST_F(StepVectorMapTest, VectorsGrowInStepsOf32BitsPastTheMachineNumber) {
    start();
    machine("m0");
    hard->set_number_bits(32);
    daemon->MachineNumber = 32;
    cmStep* s = step("s1", {1});
    hard->create_vector_map(s, 0);
    EXPECT_EQ(s->step_vector[0]->size(), 64);
    EXPECT_EQ(hard->number_bits(), 64);
    EXPECT_EQ(s->MachineNumber, 32);

    // More machines than bits: new vectors, and the machines already mapped
    // are evaluated again rather than kept without their bits.
    daemon->MachineNumber = 70;
    hard->create_vector_map(s, 0);
    EXPECT_EQ(s->step_vector[0]->size(), 96);
    EXPECT_TRUE(s->step_vector[0]->test(machines[0]->index_number));
    EXPECT_EQ(s->machine_usable, 1);
}

// The map tells which machines could ever serve a step: a statement of
// one switch network is served by a machine on any network, whatever
// fabric the last attempt left selected, and the build leaves the selector
// at 0 (any) for the checks that follow it.
TEST_F(StepVectorMapTest, AOneNetworkStatementIsMappedOnAnyNetworkWhateverFabricWasSelected) {
    start();
    string why;
    ASSERT_TRUE(machine("m0")->resources().decodeAdapters("G:ag2:switch:m0:2:1:0 M:sn2:switch:m0:2:1:8", why))
        << why.data();
    machine("m1");
    cmStep* s = step("s1", {1});
    AdapterReq statement;
    statement.name = "tro_single";
    s->addAdapterReq(statement);
    CvSwitchAdapter::_use_fabric_global = 1;
    hard->create_vector_map(s, 0);
    EXPECT_EQ(scheduling::machine_tasks(s, machines[0]), 1);
    EXPECT_EQ(scheduling::machine_tasks(s, machines[1]), -7) << "no switch adapter";
    EXPECT_EQ(CvSwitchAdapter::_use_fabric_global.load(), 0u);
}

// A machine's change stamps it and the scheduler: a map built before is
// stale and its rebuild evaluates only the changed machine (its group's
// other members keep their entries); a map built after is current.
TEST_F(StepVectorMapTest, AChangeRebuildsOnlyMapsOlderThanItAndOnlyTheChangedMachine) {
    start();
    for (const char* n : {"m0", "m1", "m2"}) machine(n);
    machine("odd", "S:2:0 C:batch:2:0:0");
    cmStep* older = step("s1", {1});
    cmStep* newer = step("s2", {1});
    hard->create_vector_map(older, 0);
    hard->create_vector_map(newer, 0);
    EXPECT_FALSE(hard->vector_map_stale(older, daemon->MachineNumber)) << "a warm cycle rebuilds no map";
    const int now = static_cast<int>(time(nullptr));
    older->map_create_time = now - 100;
    newer->map_create_time = now + 100;
    hard->inform_changes(machines[1]);
    EXPECT_TRUE(hard->vector_map_stale(older, daemon->MachineNumber));
    EXPECT_FALSE(hard->vector_map_stale(newer, daemon->MachineNumber));

    sink.clear();
    hard->create_vector_map(older, 0);
    EXPECT_EQ(evaluations(), 1);
    EXPECT_TRUE(sink.contains("create_vector_map: machine m1 mode is general"));
    EXPECT_EQ(older->machine_usable, 4);
    EXPECT_NE(older->static_reasons.find("4 machines can run at least 1 tasks per machine"), -1);
    for (cmMachine* m : machines) EXPECT_TRUE(older->step_vector[0]->test(m->index_number)) << m->name.data();
}

// With dispatching-cycle RAS records on, a build writes one record of the
// step: its subject, the machines of each node, the reasons as raw data.
TEST_F(StepVectorMapTest, ABuildWritesItsRecordWhenDispatchingCycleRecordsAreOn) {
    start();
    machine("m0");
    machine("m1", "S:4:0 C:other:4:0:0");
    const std::string ras_dir = dir + "/ras";
    ASSERT_EQ(mkdir(ras_dir.c_str(), 0700), 0);
    auto* ras = new RASModule((ras_dir + "/CM.RAS").c_str(), rastest::kQueueForEveryRecord, 1000, "", "", "w");
    ras->processTraceFlags("DP");
    RASModule::setDefRASModule(ras);
    cmStep* s = step("s1", {1});
    hard->create_vector_map(s, 0);
    RASModule::setDefRASModule(nullptr);  // writes what is queued
    EXPECT_EQ(s->cycleRecords().preRASMsg, nullptr);
    EXPECT_EQ(s->cycleRecords()._extraPreRASMsg, ">:cycle 0 step s1 resource check in ideal spaces");

    const std::vector<std::string> records = rastest::splitRecords(readFile(ras_dir + "/CM.RAS"));
    ASSERT_EQ(records.size(), 1u);
    const std::vector<std::string> f = rastest::splitFields(records[0]);
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[0], "INFO");
    EXPECT_EQ(f[6], "cycle 0 step s1 resource check in ideal spaces");
    EXPECT_EQ(f[8], ">:Node 0 Machines " + std::string(s->step_vector[0]->output_short_vector().data()));
    EXPECT_EQ(f[9],
              ">:Minimum initiators needed: 1 per machine, 1 total.>:Machine m1 does not support job class batch.>:1 "
              "machine does not support job class batch.>:1 machine can run at least 1 tasks per machine, 4 tasks "
              "total.");
    EXPECT_EQ(f[10], "s1");
}

// A coscheduled step's build is that of every coscheduled step of its
// job, each under its write lock (the caller's own hold promoted); the
// job's other steps are left alone.
TEST_F(StepVectorMapTest, ACoscheduledStepBuildsTheMapOfEveryCoscheduledStepOfItsJob) {
    start();
    machine("m0");
    auto* job = new cmJob;
    job->get_ref("test");
    cmStep* first = step("j.1", {1});
    cmStep* second = step("j.2", {2});
    cmStep* alone = step("j.3", {1});
    for (cmStep* s : {first, second, alone}) {
        job->addStep(s);
        s->cm_job = job;  // without a reference of the step's own
    }
    first->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
    second->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
    first->lockReadToPromote();
    hard->create_vector_map(first, 0);
    first->unlock();
    EXPECT_EQ(scheduling::machine_tasks(first, machines[0]), 4);
    EXPECT_EQ(scheduling::machine_tasks(second, machines[0]), 4);
    EXPECT_EQ(second->machine_usable, 1);
    EXPECT_NE(second->map_create_time, 0);
    EXPECT_EQ(alone->map_create_time, 0);
    EXPECT_EQ(alone->static_reasons, "");
    for (cmStep* s : {first, second, alone}) s->cm_job = nullptr;
    job->rel_ref("test");
}

// REQUIREMENTS that name only what a group holds equal are evaluated once
// per group, with the entries, bits, reasons and requirement trace lines of
// evaluating every member; one naming the machine is evaluated on each.
TEST_F(StepVectorMapTest, GroupEqualRequirementsAnswerAsIfEveryMemberWereEvaluated) {
    auto run = [this](bool grouped, const char* requirements, std::string& requirement_lines) {
        TearDown();
        SetUp();
        start();
        for (int i = 0; i < 6; ++i) {
            const std::string name = "m" + std::to_string(i);
            machine(name.c_str())->set_architecture(i % 2 ? "ppc" : "x86");
        }
        machine("m6", "S:4:0 C:other:4:0:0");
        if (grouped) group();
        cmStep* s = step("s1", {2}, requirements);
        sink.clear();
        hard->create_vector_map(s, 0);
        requirement_lines.clear();
        for (const std::string& l : sink.lines())
            if (l.rfind("requirement str", 0) == 0 || l.rfind("\tRequirements", 0) == 0 ||
                l.find("REQUIREMENTS evaluated on") != std::string::npos)
                requirement_lines += l;
        return describe(s) + s->static_reasons.data();
    };
    const char* shared = "Arch == \"x86\" && Memory >= 0";
    std::string alone_lines, grouped_lines;
    const std::string alone = run(false, shared, alone_lines);
    const std::string grouped = run(true, shared, grouped_lines);
    EXPECT_EQ(grouped, alone);
    EXPECT_NE(alone.find("m1 -9 [0]"), std::string::npos) << alone;
    EXPECT_NE(alone.find("m2 4 [1]"), std::string::npos) << alone;
    EXPECT_NE(alone_lines.find("evaluated on 6 machines"), std::string::npos) << alone_lines;
    EXPECT_NE(grouped_lines.find("evaluated on 2 machines"), std::string::npos) << grouped_lines;
    // The same test with a term naming the machine is evaluated on every
    // member, in the same order: the trace lines match but for the text.
    std::string member_lines;
    const std::string member = run(true, "Arch == \"x86\" && Memory >= 0 && Machine != \"none\"", member_lines);
    EXPECT_EQ(member, alone);
    EXPECT_NE(member_lines.find("evaluated on 6 machines"), std::string::npos) << member_lines;
    auto normalised = [](const std::string& t) {
        const std::string lines = t.substr(0, t.rfind("step s1 REQUIREMENTS"));
        return std::regex_replace(lines, std::regex("REQUIREMENTS = \\(.*\\) "), "REQUIREMENTS = (R) ");
    };
    EXPECT_EQ(normalised(grouped_lines), normalised(member_lines));

    std::string by_name_lines;
    const std::string by_name = run(true, "Machine != \"m2\" && Arch == \"x86\"", by_name_lines);
    EXPECT_NE(by_name_lines.find("evaluated on 6 machines"), std::string::npos) << by_name_lines;
    EXPECT_NE(by_name.find("m2 -9 [0]"), std::string::npos) << by_name;
    EXPECT_NE(by_name.find("m4 4 [1]"), std::string::npos) << by_name;
}

// The grouped form answers what one entry per machine answers, over
// writes in any order to machines of a few groups and of none.
TEST(MachineTaskMap, AnswersAsAFlatMapDoes) {
    std::mt19937 random(33);
    MachineTaskMap grouped;
    std::map<int, int> flat;
    const int machines = 2000;
    auto groupOf = [](int m) { return m % 7 == 0 ? 0 : 1 + m % 5; };
    const int values[] = {4, 4, 4, 4, 2, -9, -8, -7, 0};
    for (int i = 0; i < 20000; ++i) {
        const int m = static_cast<int>(random() % machines);
        const int v = values[random() % 9];
        grouped.set(m, groupOf(m), v);
        flat[m] = v;
    }
    for (int m = 0; m < machines + 50; ++m) {
        auto it = flat.find(m);
        ASSERT_EQ(grouped.get(m, groupOf(m)), it == flat.end() ? 0 : it->second) << m;
    }
}

// Machines in no group each keep their own entry: whichever numbers are
// written (from 0 on, with gaps, far ones) each machine reads its own answer
// and a number never written, below, between or after them, reads 0. So do
// groups numbered from 1 on.
TEST(MachineTaskMap, EachMachineReadsItsOwnAnswerWhicheverNumbersAreWritten) {
    struct Case {
        const char* what;
        std::vector<int> numbers;
    };
    const Case cases[] = {
        {"none", {}},
        {"only 0", {0}},
        {"only a far one", {40}},
        {"0 to 9", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"1 to 10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"a gap in the middle", {0, 1, 2, 3, 5, 6, 7}},
        {"gaps everywhere", {2, 3, 7, 8, 9, 20}},
        {"from 0 on, then a far one", {0, 1, 2, 3, 4, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MachineTaskMap alone;
        MachineTaskMap grouped;   // machine n alone in group n + 1
        for (int n : c.numbers) {
            alone.set(n, 0, 100 + n);
            grouped.set(n, n + 1, 100 + n);
        }
        const int last = c.numbers.empty() ? 3 : c.numbers.back() + 3;
        for (int m = -1; m <= last; ++m) {
            const bool written = std::find(c.numbers.begin(), c.numbers.end(), m) != c.numbers.end();
            EXPECT_EQ(alone.get(m, 0), written ? 100 + m : 0) << m;
            if (m >= 0) {
                EXPECT_EQ(grouped.get(m, m + 1), written ? 100 + m : 0) << m;
            }
        }
    }
}

TEST(MachineTaskMap, AGroupThatAgreesCostsABitPerMachine) {
    MachineTaskMap map;
    for (int m = 0; m < 10000; ++m) map.set(m, 1 + m % 20, m == 77 ? -9 : 8);
    EXPECT_EQ(map.get(77, 1 + 77 % 20), -9);
    EXPECT_EQ(map.get(78, 1 + 78 % 20), 8);
    EXPECT_EQ(map.exceptions(), 1u);
    EXPECT_LT(map.bytes(), 5u * 1024);
}

}  // namespace

namespace {

// A startd report regroups a machine while the negotiator builds a map:
// the build takes each member's lock on its own after it read the group
// (with REQUIREMENTS) or gives the members the answer under the group's
// lock (without), and the regrouping takes the machine's and then the
// group's, so neither waits for the other for ever; and the map built once
// both are done answers the machine's last state, never a group's stale
// answer.
TEST_F(StepVectorMapTest, ABuildBesideARegroupingNeitherDeadlocksNorKeepsAStaleAnswer) {
    struct Case {
        const char* requirements;
        int moved_answer;  // of the machine that ends ppc
        int usable;
    };
    for (const Case& c : {Case{"Arch == \"x86\"", -9, 5}, Case{"", 4, 6}}) {
        SCOPED_TRACE(c.requirements);
        TearDown();
        SetUp();
        buildBesideRegrouping(c.requirements, c.moved_answer, c.usable);
    }
}

void StepVectorMapTest::buildBesideRegrouping(const char* requirements, int moved_answer, int usable) {
    start();
    for (int i = 0; i < 6; ++i) machine(("m" + std::to_string(i)).c_str())->set_architecture("x86");
    group();
    cmStep* s = step("s1", {2}, requirements);
    printer.setFlags(D_ALWAYS);
    cmMachine* moving = machines[1];
    constexpr int kRounds = 200;
    auto regroup = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) {
            // As the startd intake does: the member is marked pending in its
            // group, changes, and is filed again once its lock is given up.
            lockMachineWrite(moving->machine_lock(), moving->name.data(), __PRETTY_FUNCTION__, __LINE__);
            if (cmMachineGroup* g = moving->getMachineGroup()) {
                lockMachineGroupWrite(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
                g->setPending(moving);
                unlockMachineGroup(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
            }
            moving->set_architecture(i % 2 ? "ppc" : "x86");
            hard->inform_changes(moving);
            unlockMachine(moving->machine_lock(), moving->name.data(), __PRETTY_FUNCTION__, __LINE__);
            hard->groupMachine(moving);
        }
    });
    auto builds = std::async(std::launch::async, [&] {
        for (int i = 0; i < kRounds; ++i) hard->create_vector_map(s, 0);
    });
    const auto bound = test_support::scaledBound(std::chrono::seconds(60));
    if (regroup.wait_for(bound) != std::future_status::ready || builds.wait_for(bound) != std::future_status::ready) {
        // A deadlock: the threads cannot be joined, so the test cannot end.
        ADD_FAILURE() << "the build and the regrouping did not both end";
        std::abort();
    }
    // The last round left the machine ppc: it leaves its former group.
    ASSERT_EQ(std::string(moving->get_architecture().data()), "ppc");
    hard->create_vector_map(s, 0);
    for (cmMachine* m : machines)
        EXPECT_EQ(scheduling::machine_tasks(s, m), m == moving ? moved_answer : 4) << m->name.data() << "\n"
                                                                                   << describe(s);
    EXPECT_EQ(s->machine_usable, usable);
}

}  // namespace

namespace {

// Steps of one shape in one cycle: a fresh map takes the map an earlier
// build of the shape left, while no machine changed. The log selects only
// D_ALWAYS, as the evaluation's lines would make every build evaluate; the
// clock stands still a second past the machines' set-up.
class SharedMapTest : public StepVectorMapTest {
public:
    ~SharedMapTest() override { Clock::install(nullptr); }

    // m0 general with much scratch, m1 batch-only with little and running
    // class other too, m2 with two starters.
    void cluster() {
        Clock::install(&clock);
        start();
        printer.setFlags(D_ALWAYS);
        machine("m0")->resources().resourceList().addResource("scratch", 20);
        cmMachine* m1 = machine("m1", "S:4:0 C:batch:4:0:0 C:other:4:0:0");
        m1->getRunPolicy()->machine_mode = "batch";
        m1->resources().resourceList().addResource("scratch", 5);
        machine("m2", "S:2:0 C:batch:2:0:0");
        clock.advance(1000);
    }
    std::string answer(cmStep* s) {
        hard->create_vector_map(s, 0);
        return describe(s) + s->static_reasons.data();
    }
    cmStep* plain(const char* id) { return step(id, {1}); }
    ClassRec* classNamed(const char* name) { return daemon->classpath.do_get(const_cast<char*>(name)); }
    void nextCycle() { ++daemon->cycle; }

    ManualClock clock{1800000000};
};

struct ShapeCase {
    const char* name;
    std::function<void(SharedMapTest&, cmStep*)> differ;
    // What both steps have besides the plain shape, when anything.
    std::function<void(SharedMapTest&, cmStep*)> base = {};
};

std::vector<ShapeCase> shapeCases() {
    using T = SharedMapTest;
    auto task = [](cmStep* s) { return s->firstNode()->tasks().list.first(); };
    return {
        {"another class", [](T& t, cmStep* s) { s->class_rec = t.classNamed("other"); }},
        {"interactive", [](T&, cmStep* s) { s->step_type = cmStep::INTERACTIVE; }},
        {"more tasks per machine", [task](T&, cmStep* s) { task(s)->numTasks(4); }},
        {"a task's resource request", [task](T&, cmStep* s) { task(s)->addResourceReq("scratch", 8); }},
        {"the node's resource request", [](T&, cmStep* s) { s->firstNode()->addResourceReq("scratch", 8); }},
        {"a second node",
         [](T&, cmStep* s) {
             auto* node = new Node;
             node->instances(1, 1);
             node->addTask(new Task);
             s->addNode(node);
         }},
        {"REQUIREMENTS", [](T&, cmStep* s) { s->firstNode()->requirements("Machine != \"m1\""); }},
        {"a host list",
         [](T&, cmStep* s) {
             s->firstNode()->hostListIndex(0);
             s->host_list = {string("m2")};
         }},
        {"an adapter request", [](T&, cmStep* s) { T::unservedUsage(s); }},
        // Two licences a task: the cluster's four serve two tasks a
        // machine, the reservation's sixteen as many as the machine starts.
        {"a reservation's licences",
         [](T& t, cmStep* s) { bind_to_licence_reservation(t.reservations, t.bound, s, 16); },
         [task](T&, cmStep* s) { task(s)->addResourceReq("licence", 2); }},
        {"task geometry",
         [](T&, cmStep* s) {
             s->taskGeometry("{(0)}");
             s->task_ordering = {0};
         }},
    };
}

// Built after a step of the plain shape, a step that differs from it in
// one input of the machine evaluation answers as it does built alone.
TEST_F(SharedMapTest, AStepOfAnotherShapeAnswersAsItDoesBuiltAlone) {
    for (const ShapeCase& c : shapeCases()) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cluster();
        auto shaped = [&](const char* id) {
            cmStep* s = plain(id);
            if (c.base) c.base(*this, s);
            return s;
        };
        const std::string plain_answer = answer(shaped("s1"));
        cmStep* after = shaped("s2");
        c.differ(*this, after);
        const std::string got = answer(after);

        TearDown();
        SetUp();
        cluster();
        cmStep* alone = shaped("s2");
        c.differ(*this, alone);
        const std::string want = answer(alone);
        EXPECT_NE(want, plain_answer) << "the input does not change the answer here";
        EXPECT_EQ(got, want);
    }
}

// The second step of a shape is given what the first build found: the
// same map, counts and reasons, and the same tasks-met figures in its
// decision record, machine by machine.
TEST_F(SharedMapTest, AStepOfTheSameShapeIsGivenTheMapReasonsAndRecordOfTheFirst) {
    cluster();
    auto built = [this](const char* id) {
        cmStep* s = plain(id);
        s->class_rec = classNamed("other");
        StepScheduleResult::setupScheduleResult(s);
        std::string out = answer(s) + "usable " + std::to_string(s->machine_usable) + "\n";
        s->lock();
        StepScheduleResult::transferScheduleResult(s);
        s->unlock();
        for (const StepScheduleResult::MachineResult& r : s->schedule_result->results())
            out += r.machine + " " + std::to_string(r.id) + " " + r.text + "\n";
        return out;
    };
    const std::string first = built("s1");
    EXPECT_NE(first.find("Machine m0 does not support job class other."), std::string::npos) << first;
    EXPECT_NE(first.find("m1 0 4"), std::string::npos) << first;
    EXPECT_EQ(built("s2"), first);
}

struct ChangeCase {
    const char* name;
    // Changes m1 or the machines between the builds of the two steps.
    std::function<void(SharedMapTest&)> change;
    const char* changed_line;  // of the second step's map
};

// A map of the shape built before the change is not the answer after it.
TEST_F(SharedMapTest, AChangeBetweenTwoStepsOfOneShapeShowsInTheSecondsMap) {
    auto interactive = [](SharedMapTest& t) { t.machines[1]->getRunPolicy()->machine_mode = "interactive"; };
    const std::vector<ChangeCase> cases = {
        {"a machine's change told to the scheduler",
         [interactive](SharedMapTest& t) {
             interactive(t);
             t.hard->inform_changes(t.machines[1]);
         },
         "m1 -2 [0]"},
        {"a machine added", [](SharedMapTest& t) { t.machine("m3"); }, "m3 4 [1]"},
        // A change the scheduler is not told of (read again at a
        // reconfiguration, between cycles) shows in the next cycle.
        {"a new cycle",
         [interactive](SharedMapTest& t) {
             interactive(t);
             t.nextCycle();
         },
         "m1 -2 [0]"},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cluster();
        EXPECT_NE(answer(plain("s1")).find("m1 4 [1]"), std::string::npos);
        c.change(*this);
        const std::string second = answer(plain("s2"));
        EXPECT_NE(second.find(c.changed_line), std::string::npos) << second;
    }
}

// A machine that changed in the second a map was built may have changed
// after the build read it: a second change in that second stamps the same
// time, so such a map is left to no other step.
TEST_F(SharedMapTest, AMapBuiltInTheSecondOfAChangeServesNoOtherStep) {
    cluster();
    hard->inform_changes(machines[0]);
    EXPECT_NE(answer(plain("s1")).find("m1 4 [1]"), std::string::npos);
    machines[1]->getRunPolicy()->machine_mode = "interactive";
    hard->inform_changes(machines[1]);
    const std::string second = answer(plain("s2"));
    EXPECT_NE(second.find("m1 -2 [0]"), std::string::npos) << second;
}

// A machine changed after a step's map was built is evaluated again when
// the map is: the map's stamp and the change's are read on one clock, even
// when the installed clock is far behind the wall.
TEST_F(SharedMapTest, AMachineChangedAfterTheBuildIsEvaluatedAgainOnAClockBehindTheWall) {
    cluster();
    ManualClock behind{1000000000};
    Clock::install(&behind);
    cmStep* s = plain("s1");
    EXPECT_NE(answer(s).find("m1 4 [1]"), std::string::npos);
    behind.advance(1000);
    machines[1]->getRunPolicy()->machine_mode = "interactive";
    hard->inform_changes(machines[1]);
    const std::string rebuilt = answer(s);
    EXPECT_NE(rebuilt.find("m1 -2 [0]"), std::string::npos) << rebuilt;
}

class RefreshedMapTest : public SharedMapTest {
public:
    // m3, m4 and m5 alike, filed into one group with the others in theirs.
    void grouped() {
        for (const char* name : {"m3", "m4", "m5"}) machine(name);
        group();
    }
    // Each step asks a machine for scratch, which m1 has too little of.
    cmStep* scratchStep(const char* id) {
        cmStep* s = plain(id);
        s->firstNode()->tasks().list.first()->addResourceReq("scratch", 8);
        return s;
    }
    std::string whole(cmStep* s) {
        StepScheduleResult::setupScheduleResult(s);
        std::string out = answer(s);
        out += "usable " + std::to_string(s->machine_usable) + "\n";
        s->lock();
        StepScheduleResult::transferScheduleResult(s);
        s->unlock();
        for (const StepScheduleResult::MachineResult& r : s->schedule_result->results())
            out += r.machine + " " + std::to_string(r.id) + " " + r.text + "\n";
        return out;
    }
    void told(cmMachine* m, const std::function<void()>& change) {
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        change();
        hard->inform_changes(m);
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    }
    void mode(cmMachine* m, const char* mode) {
        told(m, [m, mode] { m->getRunPolicy()->machine_mode = mode; });
    }
    void policy(cmMachine* m, const char* text) {
        told(m, [m, text] {
            EXPECT_TRUE(m->set_run_policy(runPolicy(text)));
            m->set_initiators();
        });
    }
    // As the startd intake files a member whose report moved it: pending in
    // its group, changed, told, and filed again.
    void regrouped(cmMachine* m, const char* arch) {
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        if (cmMachineGroup* g = m->getMachineGroup()) {
            lockMachineGroupWrite(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
            g->setPending(m);
            unlockMachineGroup(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
        }
        m->set_architecture(arch);
        hard->inform_changes(m);
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        hard->groupMachine(m);
    }
    scheduling::VectorMapShares::Outcomes outcomes() { return hard->vector_map_shares->outcomes(); }
};

// A machine change the scheduler is told of between two steps of one shape,
// with the second step's whole answer: its map, reasons and record.
struct RefreshCase {
    const char* name;
    std::function<void(RefreshedMapTest&)> change;
    // How the second step came by its map.
    enum Outcome { REFRESHED, GIVEN_UP, BUILT } outcome;
    // A change after the second step, before a third one is compared.
    std::function<void(RefreshedMapTest&)> second_change = {};
    // Whether the change moves the answer from the first step's: a member
    // that takes its group's answer keeps it, whatever it is told.
    bool moves = true;
    // A step of the shape took the map before the change, so that the
    // decision records' form of its tasks-met figures is kept with it.
    bool taken_before = false;
};

// A step that takes the kept map of its shape after machines changed
// answers, reasons and records what a full build after the changes does
// (the first build of the shape in the next cycle): the changed machines
// are evaluated again, their group's members take the new answer, and a
// move the map cannot follow (a member regrouped, a machine added) makes
// the step build in full.
TEST_F(RefreshedMapTest, AStepTakingTheKeptMapAfterChangesAnswersAsAFullBuild) {
    using T = RefreshedMapTest;
    const std::vector<RefreshCase> cases = {
        {"a machine's mode", [](T& t) { t.mode(t.machines[1], "interactive"); }, RefreshCase::REFRESHED},
        {"a machine's initiators", [](T& t) { t.policy(t.machines[0], "S:4:0 C:batch:1:0:0"); },
         RefreshCase::REFRESHED},
        {"a machine's resource",
         [](T& t) {
             cmMachine* m = t.machines[0];
             t.told(m, [m] { m->resources().resourceList().getResource("scratch", 0)->initial(4); });
         },
         RefreshCase::REFRESHED},
        {"the machine a group's members take their answer from",
         [](T& t) { t.mode(t.machines[3], "interactive"); }, RefreshCase::REFRESHED},
        {"a member that takes its group's answer",
         [](T& t) { t.policy(t.machines[4], "S:4:0 C:batch:2:0:0"); }, RefreshCase::REFRESHED, {}, false},
        {"a member regrouped", [](T& t) { t.regrouped(t.machines[4], "ppc"); }, RefreshCase::GIVEN_UP},
        {"a member told of a change while pending in its group",
         [](T& t) {
             cmMachine* m = t.machines[4];
             cmMachineGroup* g = m->getMachineGroup();
             lockMachineGroupWrite(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
             g->setPending(m);
             unlockMachineGroup(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
             t.mode(m, "interactive");
         },
         RefreshCase::GIVEN_UP},
        // The startd intake marks a member pending before it tells of it.
        {"a member marked pending as its group's evaluated machine changed",
         [](T& t) {
             cmMachineGroup* g = t.machines[5]->getMachineGroup();
             lockMachineGroupWrite(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
             g->setPending(t.machines[5]);
             unlockMachineGroup(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
             t.mode(t.machines[3], "interactive");
         },
         RefreshCase::GIVEN_UP},
        {"two machines in the second of the build",
         [](T& t) {
             t.mode(t.machines[1], "interactive");
             t.policy(t.machines[2], "S:1:0 C:batch:1:0:0");
         },
         RefreshCase::REFRESHED},
        {"one machine twice in a second, a step between",
         [](T& t) { t.mode(t.machines[1], "interactive"); }, RefreshCase::REFRESHED,
         [](T& t) {
             cmMachine* m = t.machines[1];
             t.told(m, [m] {
                 m->getRunPolicy()->machine_mode = "batch";
                 m->resources().resourceList().getResource("scratch", 0)->initial(16);
             });
         }},
        {"a machine added", [](T& t) { t.machine("m6"); }, RefreshCase::BUILT},
        {"a machine's mode, the map taken before", [](T& t) { t.mode(t.machines[1], "interactive"); },
         RefreshCase::REFRESHED, {}, true, true},
        {"a machine's initiators, the map taken before",
         [](T& t) { t.policy(t.machines[0], "S:4:0 C:batch:1:0:0"); }, RefreshCase::REFRESHED, {}, true, true},
    };
    for (const RefreshCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cluster();
        grouped();
        const std::string before = whole(scratchStep("s1"));
        if (c.taken_before) {
            EXPECT_EQ(whole(scratchStep("s1-taker")), before);
        }
        c.change(*this);
        const scheduling::VectorMapShares::Outcomes was = outcomes();
        std::string got = whole(scratchStep("s2"));
        if (c.second_change) {
            c.second_change(*this);
            got = whole(scratchStep("s3"));
        }
        const scheduling::VectorMapShares::Outcomes now = outcomes();
        const int steps = c.second_change ? 2 : 1;
        EXPECT_EQ(now.refreshed - was.refreshed, c.outcome == RefreshCase::REFRESHED ? steps : 0);
        EXPECT_EQ(now.given_up - was.given_up, c.outcome == RefreshCase::GIVEN_UP ? 1 : 0);
        nextCycle();
        const std::string want = whole(scratchStep("s4"));
        if (!c.second_change && c.moves) {
            EXPECT_NE(want, before) << "the change does not move the answer";
        }
        EXPECT_EQ(got, want);
    }
}

// Machines changed between two builds of a step's own map (the step has its
// map from an earlier build; its vectors are kept).
struct OwnMapCase {
    const char* name;
    std::function<void(RefreshedMapTest&)> change;
    // A change after the first refresh, before the second is compared.
    std::function<void(RefreshedMapTest&)> second_change = {};
};

// The own maps of two steps of one shape after the same changes: one step
// walks with the evaluation's lines selected, which takes each group member
// under its own lock and reference and records it on its own, the other
// without them, which gives a group's answer to its members under the
// group's lock with their records made at once. Both must answer alike:
// map, reasons, usable count and decision record; and their maps must be
// the one a fresh build after the changes (the next cycle) gives.
TEST_F(RefreshedMapTest, AStepsOwnMapAfterChangesAnswersAsTheWalkOfEachMemberDoes) {
    using T = RefreshedMapTest;
    auto later = [](T& t) { t.clock.advance(1); };
    const std::vector<OwnMapCase> cases = {
        {"no machine changed", [](T&) {}},
        {"one machine",
         [later](T& t) {
             later(t);
             t.mode(t.machines[1], "interactive");
         }},
        {"a group's evaluated member",
         [later](T& t) {
             later(t);
             t.policy(t.machines[3], "S:4:0 C:batch:2:0:0");
         }},
        {"a group's evaluated member refused",
         [later](T& t) {
             later(t);
             t.mode(t.machines[3], "interactive");
         }},
        // Told of a change that moved nothing, as a step's end tells: the
        // member is evaluated again and gives its answer to those after it.
        {"a kept first member, a later one changed",
         [later](T& t) {
             later(t);
             t.told(t.machines[4], [] {});
         }},
        {"a change in the map's own second", [](T& t) { t.policy(t.machines[3], "S:4:0 C:batch:2:0:0"); }},
        {"two refreshes",
         [later](T& t) {
             later(t);
             t.mode(t.machines[1], "interactive");
         },
         [later](T& t) {
             later(t);
             t.told(t.machines[3], [] {});
         }},
        {"the machine count moving",
         [later](T& t) {
             later(t);
             t.machine("m6");
         }},
    };
    auto refresh = [this](cmStep* s, bool traced) {
        // 0x100000: the map's own lines, one of the evaluation's.
        const uint64_t evaluation_lines = traced ? 0x100000ULL : 0;
        printer.setFlags(static_cast<uint64_t>(D_ALWAYS) | evaluation_lines);
        std::string out = whole(s);
        printer.setFlags(D_ALWAYS);
        return out;
    };
    for (const OwnMapCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cluster();
        grouped();
        cmStep* walked = scratchStep("s1");
        cmStep* held = scratchStep("s2");
        whole(walked);
        whole(held);
        c.change(*this);
        // The step without the lines goes first: a full build files its map,
        // and the next step of its shape would take that map and not walk.
        std::string got = refresh(held, false);
        std::string want = refresh(walked, true);
        if (c.second_change) {
            EXPECT_EQ(got, want) << "after the first refresh";
            c.second_change(*this);
            got = refresh(held, false);
            want = refresh(walked, true);
        }
        EXPECT_EQ(got, want);
        nextCycle();
        cmStep* fresh = scratchStep("s3");
        whole(fresh);
        EXPECT_EQ(describe(held) + std::to_string(held->machine_usable),
                  describe(fresh) + std::to_string(fresh->machine_usable));
    }
}

class FoundOwnMapTest : public RefreshedMapTest {
public:
    // The step's own map refreshed, with or without the evaluation's lines
    // (with them the build walks every machine itself).
    std::string refreshed(cmStep* s, bool traced) {
        printer.setFlags(static_cast<uint64_t>(D_ALWAYS) | (traced ? 0x100000ULL : 0));
        std::string out = whole(s);
        printer.setFlags(D_ALWAYS);
        return out + "max_cluster_tasks " + std::to_string(s->max_cluster_tasks) + "\n";
    }
    // The machine filed again on the server path with another priority
    // (as a start refiles it), its state untouched.
    void reordered(cmMachine* m, float prio) {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->dequeue_serverpath(m);
        m->machprio = m->new_machprio = prio;
        daemon->enqueue_serverpath(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }
    // The machine's name changed as a report's second name field changes
    // it, and nothing else: no walk's answer moves.
    void renamed(cmMachine* m, const char* name) {
        Element* e = Element::allocate_string(string(name));
        m->do_insert(CV_VarMachineName, e);
        e->deallocate();
    }
    void pending(cmMachine* m) {
        cmMachineGroup* g = m->getMachineGroup();
        lockMachineGroupWrite(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
        g->setPending(m);
        unlockMachineGroup(&g->groupLock(), g, __PRETTY_FUNCTION__, __LINE__);
    }
};

// What happens around the own maps of three steps whose maps came out of one
// build: `change` before any is refreshed, `between` after the first step's
// refresh and before the second's.
struct FoundOwnMapCase {
    const char* name;
    std::function<void(FoundOwnMapTest&)> change;
    std::function<void(FoundOwnMapTest&)> between = {};
    // Whether the second step is given the first one's walk.
    bool found = true;
    // Before the second and third steps' first builds (their maps then hold
    // other content than the first step's).
    std::function<void(FoundOwnMapTest&)> before_built = {};
    // After the second step is given the walk, before a fourth step of the
    // same content finds it too.
    std::function<void(FoundOwnMapTest&)> between_finders = {};
};

// A step whose own map held what another's did is given that step's walk
// after the same changes only while nothing the walk read moved since (a
// member that took its group's answer in that walk may change): its
// map, entries, reasons (the first machine of each category among them),
// usable count and decision record are then what its own walk of every
// machine gives; after a move between the two, or from other content, it
// walks itself, and answers as that walk does.
TEST_F(FoundOwnMapTest, AStepGivenAnotherStepsWalkAnswersAsItsOwnWalkOfEveryMachine) {
    using T = FoundOwnMapTest;
    auto later = [](T& t) { t.clock.advance(1); };
    const std::vector<FoundOwnMapCase> cases = {
        {"no machine changed", [](T&) {}},
        {"a machine's state",
         [later](T& t) {
             later(t);
             t.mode(t.machines[1], "interactive");
         }},
        {"a group's evaluated member's class initiators",
         [later](T& t) {
             later(t);
             t.policy(t.machines[3], "S:4:0 C:batch:2:0:0");
         }},
        {"a member that takes its group's answer",
         [later](T& t) {
             later(t);
             t.policy(t.machines[4], "S:4:0 C:batch:1:0:0");
         }},
        {"a member leaving its group",
         [later](T& t) {
             later(t);
             t.regrouped(t.machines[4], "ppc");
         }},
        {"a member leaving its group and joining it again",
         [later](T& t) {
             later(t);
             t.regrouped(t.machines[4], "ppc");
             t.regrouped(t.machines[4], "x86");
         }},
        {"the path's order, a member first",
         [later](T& t) {
             later(t);
             t.reordered(t.machines[5], 1);
             t.told(t.machines[5], [] {});
         }},
        // m1 was the first with too little scratch; m0 comes before it.
        {"the first machine of a category",
         [later](T& t) {
             later(t);
             cmMachine* m = t.machines[0];
             t.told(m, [m] { m->resources().resourceList().getResource("scratch", 0)->initial(4); });
         }},
        // m3 told changed: m4 and m5 take its answer in the walk, whatever
        // their own state.
        {"a member that takes its group's answer changed between the walks",
         [later](T& t) {
             later(t);
             t.told(t.machines[3], [] {});
         },
         [](T& t) {
             t.policy(t.machines[4], "S:4:0 C:batch:1:0:0");
             t.mode(t.machines[5], "interactive");
         }},
        // The same members kept in the walk: changed, each is evaluated.
        {"a kept member changed between the walks", [later](T& t) { later(t); },
         [](T& t) { t.policy(t.machines[4], "S:4:0 C:batch:1:0:0"); }, false},
        {"a machine changed between the walks",
         [later](T& t) {
             later(t);
             t.mode(t.machines[1], "interactive");
         },
         [](T& t) { t.mode(t.machines[2], "interactive"); }, false},
        {"a machine told of a change that moved nothing between the walks", [later](T& t) { later(t); },
         [](T& t) { t.told(t.machines[3], [] {}); }, false},
        {"a member marked pending between the walks", [later](T& t) { later(t); },
         [](T& t) { t.pending(t.machines[4]); }, false},
        // m0 and m1 both with too little scratch: the first reason names the
        // first of them on the path.
        {"the path reordered between the walks",
         [later](T& t) {
             later(t);
             cmMachine* m = t.machines[0];
             t.told(m, [m] { m->resources().resourceList().getResource("scratch", 0)->initial(4); });
         },
         [](T& t) { t.reordered(t.machines[1], 1); }, false},
        {"a machine added between the walks", [later](T& t) { later(t); }, [](T& t) { t.machine("m6"); }, false},
        {"a new cycle between the walks", [later](T& t) { later(t); }, [](T& t) { t.nextCycle(); }, false},
        // A later finder is given the first finder's records only while
        // they name each machine as it is named now.
        {"a machine renamed between the finders",
         [later](T& t) {
             later(t);
             t.policy(t.machines[3], "S:4:0 C:batch:2:0:0");
         },
         {}, true, {}, [](T& t) { t.renamed(t.machines[4], "m4-renamed"); }},
        {"maps of other content",
         [later](T& t) {
             later(t);
             t.told(t.machines[2], [] {});
         },
         {}, false,
         [](T& t) {
             t.mode(t.machines[1], "interactive");
         }},
    };
    for (const FoundOwnMapCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cluster();
        grouped();
        cmStep* first = scratchStep("s1");
        cmStep* given = scratchStep("s2");
        cmStep* walking = scratchStep("s3");
        cmStep* again = scratchStep("s4");
        whole(first);
        if (c.before_built) c.before_built(*this);
        whole(given);
        whole(walking);
        whole(again);
        c.change(*this);
        const std::string first_answer = refreshed(first, false);
        if (c.between) c.between(*this);
        const long found_before = hard->vector_map_shares->ownMapsTaken();
        const std::string got = refreshed(given, false);
        EXPECT_EQ(hard->vector_map_shares->ownMapsTaken() - found_before, c.found ? 1 : 0);
        EXPECT_EQ(got, refreshed(walking, true));
        if (c.found) {
            EXPECT_EQ(got, first_answer);
        }
        if (!c.found) continue;
        // A later finder of the same walk is given the records the first
        // finder placed, and reads as a walk of its own does.
        if (c.between_finders) c.between_finders(*this);
        const long again_before = hard->vector_map_shares->ownMapsTaken();
        const std::string again_got = refreshed(again, false);
        EXPECT_EQ(hard->vector_map_shares->ownMapsTaken() - again_before, 1);
        EXPECT_EQ(again_got, refreshed(walking, true));
    }
}

// With the map's and the machines' reference lines selected, each member a
// group's answer is broadcast to is referenced as the line naming it is
// written: the log reads member by member.
TEST_F(RefreshedMapTest, WithReferenceLinesSelectedEachBroadcastLineIsFollowedByItsMembersReference) {
    cluster();
    grouped();
    printer.setFlags(static_cast<uint64_t>(D_ALWAYS) | 0x100000ULL | D_REFCOUNT | D_MACHINE);
    sink.clear();
    answer(plain("s1"));
    printer.setFlags(D_ALWAYS);
    const std::vector<std::string> lines = sink.lines();
    int broadcasts = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string prefix = "broadcast map result to machine ";
        if (lines[i].rfind(prefix, 0) != 0) continue;
        ++broadcasts;
        const std::string member = lines[i].substr(prefix.size(), lines[i].size() - prefix.size() - 1);
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].rfind("+REF(MACHINE): " + member, 0), 0u) << lines[i] << lines[i + 1];
    }
    EXPECT_EQ(broadcasts, 2);
}

// With the evaluation's lines selected a build evaluates every machine,
// so that the log of a step's build reads the same whichever step of its
// shape came first.
TEST_F(SharedMapTest, WithTheEvaluationsLinesSelectedEachBuildWritesItsOwn) {
    cluster();
    printer.setFlags(D_ALWAYS | 0x100000ULL);
    answer(plain("s1"));
    sink.clear();
    answer(plain("s2"));
    EXPECT_EQ(evaluations(), 3);
    EXPECT_TRUE(sink.contains("create_vector_map is looking at machine m2."));
}

}  // namespace
