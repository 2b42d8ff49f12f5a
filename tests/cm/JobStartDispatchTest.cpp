#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "JobStartFixture.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/ResourceUpdatingContainer.h"
#include "support/PlainXdr.h"

namespace {

using XdrReader = plain_xdr::Reader;

// A start goes out once: PENDING in its queues, one start order at its
// schedd, its real resources booked by the tracker, its level 0, a start
// more in its machine's load estimate, the caller's spaces as they were.
// Run and ended, it leaves every amount where it started.
TEST_F(JobStartDispatchTest, AStartGoesOutOnceAndItsEndBalancesTheBooking) {
    const std::vector<long> before = amounts();
    cmStep* s = placedStep("d1", 1);
    s->mplID(2);
    EXPECT_EQ(amounts(), before) << "the placement books nothing";

    EXPECT_EQ(dispatch(s), 1);
    EXPECT_TRUE(sent(s)) << Step::stateName(s->state());
    ASSERT_NE(kit.waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);
    awaitStarting(s);
    EXPECT_EQ(s->mplID(), 0);
    EXPECT_TRUE(s->cm_step_flags & cmStep::TRACKER_BOOKED);
    EXPECT_EQ(machines[1]->tasks_running.getReal(), 1);
    EXPECT_EQ(machines[0]->tasks_running.getReal(), 0);
    EXPECT_FLOAT_EQ(machines[1]->loadavg, 1.0f);
    EXPECT_FLOAT_EQ(machines[0]->loadavg, 0.0f);
    EXPECT_FALSE(s->_waitingOnIdleQueue);
    EXPECT_TRUE(s->_waiting_on_steps_uptodate);
    EXPECT_EQ(virtual_spaces().getCurrentVirtualSpace(), 1);
    EXPECT_EQ(virtual_spaces().getLastInterferingVirtualSpace(), 2);
    EXPECT_TRUE(logged("BF PR: dispatching start order for d1")) << sink.text();
    EXPECT_TRUE(drainCpuAssignments().empty()) << "a shared step gets no CPU assignment";

    runAndComplete(s);
    EXPECT_EQ(amounts(), before);
    EXPECT_EQ(ordersAtSchedd(JobStartCmd), 1);
}

// A preempted step resumes: order 96 with its id at its schedd, routed as
// the start order is, RESUME_PENDING in its queues, its preempting id
// emptied, no load estimate raised; what its suspension gave back is booked
// again with the order (a start placed later in the cycle must not take
// its machines), and the resumed report books nothing more.
TEST_F(JobStartDispatchTest, APreemptedStepGetsTheResumeOrder) {
    const std::vector<long> before = amounts();
    cmStep* s = placedStep("r1");
    ASSERT_EQ(dispatch(s), 1);
    ASSERT_NE(kit.waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);
    awaitStarting(s);
    changeState(s, Step::STATE_RUNNING);
    const std::vector<long> running = amounts();
    changeState(s, Step::STATE_PREEMPT_PENDING);
    s->lock();
    s->preemptingStepId(string("r2.0"));
    s->unlock();
    report(JobPreemptedInboundTransaction::do_work, s);
    ASSERT_EQ(s->state(), Step::STATE_PREEMPTED);
    const float load = machines[0]->loadavg;
    const std::vector<long> preempted = amounts();

    EXPECT_EQ(dispatch(s), 1);
    auto order = kit.waitFor(JobResumeCmd, test_support::scaledMs(10000));
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->route >> 24, 0x32u);
    XdrReader r(order->payload.bytes);
    std::string id;
    ASSERT_TRUE(r.text(id));
    EXPECT_EQ(id, "r1");
    EXPECT_EQ(s->state(), Step::STATE_RESUME_PENDING);
    EXPECT_EQ(s->preemptingStepId().length(), 0);
    EXPECT_FLOAT_EQ(machines[0]->loadavg, load);
    EXPECT_NE(amounts(), preempted) << "the suspension gave the machine back";
    EXPECT_EQ(amounts(), running) << "the resume order books the machine again, once";
    EXPECT_TRUE(logged("BF PR: dispatching resume order for r1")) << sink.text();
    EXPECT_EQ(ordersAtSchedd(JobStartCmd), 1);

    // The schedd reports it resumed; then it runs to its end.
    report(JobResumedInboundTransaction::do_work, s);
    ASSERT_EQ(s->state(), Step::STATE_RUNNING);
    EXPECT_EQ(amounts(), running) << "the resumed report books nothing twice";
    endOfCycle();
    changeState(s, Step::STATE_COMPLETED);
    awaitReleased(s);
    EXPECT_EQ(amounts(), before);
}

// On the main cluster of a scale-across setup the clusters that run the
// step load their machines: the start raises no load estimate here.
TEST_F(JobStartDispatchTest, AStartOnTheScaleAcrossMainClusterLoadsNoMachine) {
    cmStep* s = placedStep("sa1", 1);
    ConfigErrors errors;
    ASSERT_TRUE(CvConfig::read_config_text("cluster east {\n LOCAL = true\n MAIN_SCALE_ACROSS_CLUSTER = true\n}\n",
                                           "sa", errors))
        << errors.text().data();
    ASSERT_TRUE(CvConfig::this_cluster->isScaleAcrossMain());
    EXPECT_EQ(dispatch(s), 1);
    EXPECT_TRUE(sent(s));
    EXPECT_FLOAT_EQ(machines[1]->loadavg, 0.0f);
    CvMCluster::clearClusters();
}

// The field `index` of the RAS record that contains `marker`, its escapes
// undone.
std::string rasField(const std::string& path, const std::string& marker, int index) {
    std::ifstream in(path);
    for (std::string record; std::getline(in, record);) {
        if (record.find(marker) == std::string::npos) continue;
        std::vector<std::string> fields(1);
        for (size_t i = 0; i < record.size(); ++i) {
            if (record[i] == '|') {
                fields.emplace_back();
            } else if (record[i] == '\\' && i + 1 < record.size()) {
                const char c = record[++i];
                fields.back() += c == 'n' ? '\n' : c == 't' ? '\t' : c;
            } else {
                fields.back() += record[i];
            }
        }
        return index < int(fields.size()) ? fields[size_t(index)] : "";
    }
    return "";
}

// A traced step's start record carries, as its raw data, each node that
// got machines with its description and what each machine runs.
TEST_F(JobStartDispatchTest, TheStartRecordDescribesTheNodesAndTheirMachines) {
    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    StepSpec spec{"ras1", "batch", 2, 2, 1, true};
    spec.requirements = "(Memory >= 64)";
    cmStep* s = addStep(spec);
    s->setTrace(1);
    place(s, placement({{0, 1}}, true));
    EXPECT_EQ(dispatch(s), 1);
    RASModule::setDefRASModule(nullptr);

    std::stringstream expected;
    expected << std::ifstream(std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                              "/ras/start_raw_data.txt")
                    .rdbuf();
    ASSERT_FALSE(expected.str().empty());
    EXPECT_EQ(rasField(path, "->Pending(new).", 9), expected.str());
    EXPECT_EQ(rasField(path, "->Pending(new).", 6), "State of step ras1 changed, driven by a system event.");
}

// A traced step's resume writes its job-life record, driven by a user
// command when a user asked for it.
TEST_F(JobStartDispatchTest, AResumeWritesItsJobLifeRecord) {
    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    cmStep* s = placedStep("u1");
    changeState(s, Step::STATE_PREEMPTED);
    s->setTrace(1);
    s->preemptingStepId(string("user-initiated-unpreempted"));
    EXPECT_EQ(dispatch(s), 1);
    RASModule::setDefRASModule(nullptr);
    EXPECT_EQ(rasField(path, "The job manager is resuming the step.", 6),
              "State of step u1 changed, driven by a user command.");
    EXPECT_EQ(rasField(path, "The job manager is resuming the step.", 8), ">:The job manager is resuming the step.");
    EXPECT_EQ(s->preemptingStepId().length(), 0);
}

struct LastCheckCase {
    const char* what;
    bool resume;
};

class LastCheckTest : public JobStartDispatchTest, public ::testing::WithParamInterface<LastCheckCase> {};

// A machine of the placement left the server path: nothing goes out and
// nothing is booked. A start is unassigned and stays placeable in its idle
// queue; a resume keeps its machines and stays preempted.
TEST_P(LastCheckTest, AMachineThatLeftTheServerPathStopsTheDispatch) {
    const LastCheckCase& c = GetParam();
    cmStep* s = placedStep("v1", 2);
    if (c.resume) changeState(s, Step::STATE_PREEMPTED);
    const std::vector<long> before = amounts();
    s->_waitingOnIdleQueue = true;
    machines[2]->setFlag(cmMachine::ON_SERVERPATH, false);

    EXPECT_EQ(dispatch(s), 0);
    EXPECT_TRUE(logged("BF PR: WARNING in")) << sink.text();
    EXPECT_TRUE(logged("some resources of step v1 are not available"));
    EXPECT_EQ(s->state(), c.resume ? Step::STATE_PREEMPTED : Step::STATE_IDLE);
    EXPECT_EQ(s->num_nodes, c.resume ? 1 : 0);
    EXPECT_FALSE(s->_waitingOnIdleQueue) << "the step may be placed again";
    EXPECT_FALSE(s->cm_step_flags & cmStep::TRACKER_BOOKED);
    EXPECT_EQ(amounts(), before);
    EXPECT_FLOAT_EQ(machines[2]->loadavg, 0.0f);
    EXPECT_EQ(ordersAtSchedd(JobStartCmd) + ordersAtSchedd(JobResumeCmd), 0);
    machines[2]->setFlag(cmMachine::ON_SERVERPATH, true);
}

INSTANTIATE_TEST_SUITE_P(Dispatches, LastCheckTest,
                         ::testing::Values(LastCheckCase{"start", false}, LastCheckCase{"resume", true}),
                         [](const ::testing::TestParamInfo<LastCheckCase>& info) { return std::string(info.param.what); });

struct KeptPlacementCase {
    const char* what;
    Step::node_usage usage;
    bool affinity_required;  // the machines cannot give it: the completion fails
    bool resume;
    int orders;
    bool cpu_assignment;     // the step is on assign_cpu_usages_list afterwards
    bool recalculated;       // the usage data were completed
};

class KeptPlacementTest : public JobStartDispatchTest, public ::testing::WithParamInterface<KeptPlacementCase> {};

// A kept placement replaces the partial assignment: a not-shared step is
// put once on the CPU-assignment list without a usage completion, a shared
// one has its usage data completed, and a failed completion sends nothing,
// empties the kept placement and gives the caller its spaces back.
TEST_P(KeptPlacementTest, TheKeptPlacementIsCompletedOrLeftToTheCpuAssignment) {
    const KeptPlacementCase& c = GetParam();
    cmStep* s = addStep({"k1"});
    s->nodeUsage(c.usage);
    if (c.affinity_required) {
        s->rsetReqForWrite().rsetType = RSET_MCM_AFFINITY;
        s->rsetReqForWrite().mcmReq.memAffinity = MCM_MEM_REQ;
    }
    place(s, placement({{0}}, !c.affinity_required), true);
    if (c.resume) changeState(s, Step::STATE_PREEMPTED);
    const std::vector<long> before = amounts();

    EXPECT_EQ(dispatch(s), c.orders);
    EXPECT_EQ(logged("re-calculate usage data"), c.recalculated) << sink.text();
    EXPECT_EQ(drainCpuAssignments(), c.cpu_assignment ? std::vector<std::string>{"k1"} : std::vector<std::string>{});
    EXPECT_EQ(virtual_spaces().getCurrentVirtualSpace(), 1);
    EXPECT_EQ(virtual_spaces().getLastInterferingVirtualSpace(), 2);
    if (c.orders == 0) {
        EXPECT_TRUE(logged("are not available, rc = ")) << sink.text();
        EXPECT_EQ(s->accForJobStart(), nullptr);
        EXPECT_EQ(s->num_nodes, 0);
        EXPECT_EQ(amounts(), before);
        EXPECT_EQ(ordersAtSchedd(JobStartCmd) + ordersAtSchedd(JobResumeCmd), 0);
        return;
    }
    if (!c.resume) {
        EXPECT_EQ(s->accForJobStart(), nullptr) << "the kept placement is used up";
        EXPECT_EQ(s->runMachine(0), machines[0]);
        ASSERT_NE(kit.waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);
    } else {
        ASSERT_NE(kit.waitFor(JobResumeCmd, test_support::scaledMs(10000)), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, KeptPlacementTest,
    ::testing::Values(KeptPlacementCase{"not_shared_left_to_the_cpu_assignment", Step::NOT_SHARED, false, false, 1,
                                        true, false},
                      KeptPlacementCase{"shared_completed", Step::SHARED, false, false, 1, false, true},
                      KeptPlacementCase{"failed_completion_sends_nothing", Step::SHARED, true, false, 0, false, true},
                      KeptPlacementCase{"not_shared_resume", Step::NOT_SHARED, false, true, 1, true, false},
                      KeptPlacementCase{"shared_resume_keeps_its_placement", Step::SHARED, false, true, 1, false,
                                        false}),
    [](const ::testing::TestParamInfo<KeptPlacementCase>& info) { return std::string(info.param.what); });

// A coscheduled set goes out one step at a time, each with its own order;
// the caller's step is dispatched under the caller's hold, each other one
// under its own, given back before the next.
TEST_F(JobStartDispatchTest, ACoscheduledSetOfThreeGetsThreeDispatches) {
    printer.setFlags(printer.flags() | D_LOCKING);
    std::vector<cmStep*> set = coscheduledSet("co", 3);
    sink.clear();
    EXPECT_EQ(dispatch(set[1]), 3);
    for (cmStep* s : set) {
        SCOPED_TRACE(s->id().data());
        EXPECT_TRUE(sent(s)) << Step::stateName(s->state());
        EXPECT_EQ(sink.count(("BF PR: dispatching start order for " + std::string(s->id().data())).c_str()), 1);
    }
    // The dispatch locks the other two, once each, and never the caller's
    // (the schedd's answers may lock them meanwhile, elsewhere).
    auto by_dispatch = [this](const std::string& what) {
        int n = 0;
        std::istringstream lines(sink.text());
        for (std::string line; std::getline(lines, line);)
            n += line.find("dispatchStartCMStepTransaction(cmStep*)-") != std::string::npos &&
                 line.find(what) != std::string::npos;
        return n;
    };
    EXPECT_EQ(by_dispatch("Attempting to lock Step co.0 for read"), 1) << sink.text();
    EXPECT_EQ(by_dispatch("Attempting to lock Step co.1 for read"), 0);
    EXPECT_EQ(by_dispatch("Attempting to lock Step co.2 for read"), 1);
    EXPECT_EQ(by_dispatch("Releasing lock on Step co.0 "), 1);
    EXPECT_EQ(by_dispatch("Releasing lock on Step co.1 "), 0);
    EXPECT_EQ(by_dispatch("Releasing lock on Step co.2 "), 1);
    for (int i = 0; i < test_support::scaledMs(10000) && ordersAtSchedd(JobStartCmd) < 3; ++i) usleep(1000);
    EXPECT_EQ(ordersAtSchedd(JobStartCmd), 3);
}

// ---- starting entries and the sweep ----

// An entry is gone once dispatched, even when its last check failed; the
// preempt-pending steps it waited on forget it.
TEST_F(JobStartDispatchTest, ADispatchedEntryIsGoneEvenAfterAFailedCheck) {
    cmStep* s = placedStep("e1", 2);
    cmStep* preempted = victim("e2", Step::STATE_PREEMPTED);
    machines[2]->setFlag(cmMachine::ON_SERVERPATH, false);
    lockCycle();
    auto* entry = new StartingCMStepContainer(s);
    starting_list_iterator at = collection->insertStartingCMStepContainer(entry);
    preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(preempted);
    entry->addIndirectPreemptDependence(p);
    (*p)->addIndirectPreemptDependence(at);
    consistent("the entry");
    EXPECT_EQ(collection->dispatchStartableCMStep(at), 0);
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(collection->findStartingStep(s), collection->startingStepsEnd());
    EXPECT_TRUE((*p)->indirectPreemptorStepList.empty());
    consistent("the dispatch");
    collection->destroyPreemptPendingStep(p);
    unlockCycle();
    machines[2]->setFlag(cmMachine::ON_SERVERPATH, true);
}

// The sweep starts the independent entries in the order added, passes over
// one that still waits and one whose step waits for a data-staging step,
// and starts that one in a later sweep once its dependency is gone.
TEST_F(JobStartDispatchTest, TheSweepStartsIndependentEntriesAndWaitsForDataStaging) {
    cmStep* free_step = placedStep("w1", 0);
    cmStep* staged = placedStep("w2", 1);
    cmStep* waiting = placedStep("w3", 2);
    cmStep* blocker = victim("w4");
    staged->stepVars().setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, true);
    staged->stepVars().setDstgDependency("w9.0");
    lockCycle();
    for (cmStep* s : {free_step, staged, waiting}) {
        auto* entry = new StartingCMStepContainer(s);
        starting_list_iterator at = collection->insertStartingCMStepContainer(entry);
        s->_waitingOnIdleQueue = true;
        if (s == waiting) {
            preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(blocker);
            entry->addDirectPreemptDependence(p);
            (*p)->setDirectPreemptDependence(at);
        }
    }
    consistent("the entries");
    collection->unlocksem();
    EXPECT_EQ(collection->startStartableCMSteps(), 1);
    collection->locksem();
    consistent("the first sweep");
    EXPECT_TRUE(sent(free_step)) << Step::stateName(free_step->state());
    EXPECT_EQ(staged->state(), Step::STATE_IDLE);
    EXPECT_EQ(waiting->state(), Step::STATE_IDLE);
    EXPECT_EQ(collection->startingStepCount(), 2u);
    EXPECT_TRUE(logged("BF PR:   starting startable step w1")) << sink.text();
    EXPECT_FALSE(logged("starting startable step w2"));

    staged->stepVars().setDstgDependency("");
    collection->unlocksem();
    EXPECT_EQ(collection->startStartableCMSteps(), 1);
    collection->locksem();
    EXPECT_TRUE(sent(staged)) << Step::stateName(staged->state());
    EXPECT_EQ(collection->startingStepCount(), 1u);
    consistent("the second sweep");
    collection->removeStartingCMStep(*collection->startingStepsBegin());
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(blocker));
    unlockCycle();
    for (int i = 0; i < test_support::scaledMs(10000) && ordersAtSchedd(JobStartCmd) < 2; ++i) usleep(1000);
    EXPECT_EQ(ordersAtSchedd(JobStartCmd), 2);
}

// A start that waits on a preempt-pending step indirectly is swept while
// that step's direct preemptor still waits on another. Its entry leaves the
// pending step's indirect list as it goes: the later removal of the
// preemptor's satisfied dependency walks that list (freed memory when the
// entry stayed in it, under ASan).
TEST_F(JobStartDispatchTest, ASweptEntryLeavesNoIndirectBackLink) {
    cmStep* blocker = victim("i1");
    cmStep* shared = victim("i2");
    cmStep* preemptor = placedStep("i3", 0);
    cmStep* indirect = placedStep("i4", 1);
    lockCycle();
    auto* a = new StartingCMStepContainer(preemptor);
    starting_list_iterator a_at = collection->insertStartingCMStepContainer(a);
    for (cmStep* d : {blocker, shared}) {
        preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(d);
        a->addDirectPreemptDependence(p);
        (*p)->setDirectPreemptDependence(a_at);
    }
    auto* b = new StartingCMStepContainer(indirect);
    starting_list_iterator b_at = collection->insertStartingCMStepContainer(b);
    preempt_pending_set_iterator x = collection->getPreemptPendingCMStepContainer(shared);
    b->addIndirectPreemptDependence(x);
    (*x)->addIndirectPreemptDependence(b_at);
    (*x)->marked_preempted = true;
    consistent("the entries");
    collection->unlocksem();
    EXPECT_EQ(collection->startStartableCMSteps(), 1);
    collection->locksem();
    consistent("the sweep");
    EXPECT_TRUE(sent(indirect)) << Step::stateName(indirect->state());
    ASSERT_EQ(collection->startingStepCount(), 1u);
    EXPECT_TRUE((*x)->indirectPreemptorStepList.empty());
    a->removePreemptSuccessDirectDependencies();
    EXPECT_EQ(collection->findPreemptPendingStep(shared), collection->preemptPendingStepsEnd());
    consistent("the preemptor's removal");
    collection->removeStartingCMStep(a);
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(blocker));
    unlockCycle();
}

// ---- the hand-over ----

// Nothing holds the start: it goes out at once and no entry is left. A
// resume list alone holds nothing; its steps are locked only around the
// window recording, which runs only with a resume list.
TEST_F(HandOverTest, AStartNothingHoldsGoesOutAtOnce) {
    printer.setFlags(printer.flags() | 0x2000000);   // the recording's summary
    cmStep* s = placedStep("h1", 0);
    cmStep* resumed = victim("h2", Step::STATE_PREEMPTED);
    EXPECT_EQ(handOver(s, {}, {}, {resumed}), 1);
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(s->_persistent_top_dog_fudge, 0);
    EXPECT_EQ(resumed->stepLock().value(), 1);
    EXPECT_EQ(sink.count("Step h1 using follow steps window count"), 1) << sink.text();
    ASSERT_NE(kit.waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);

    // Without a resume list nothing is recorded, nor said.
    cmStep* t = placedStep("h3", 1);
    EXPECT_EQ(handOver(t), 1);
    EXPECT_EQ(sink.count("Step h3 using follow steps window count"), 0) << sink.text();
}

// A step that a preemption of this cycle may reach is held with empty
// lists: it waits on the idle queue with its extra booked, and the next
// sweep gives the extra back and starts it.
TEST_F(HandOverTest, AStepThatMayBePreemptedWaitsForTheNextSweep) {
    cmStep* s = placedStep("m1", 0);
    s->might_be_preempted = true;
    s->_persistent_top_dog_fudge = 3;
    const std::vector<long> before = amounts();
    EXPECT_EQ(handOver(s), 0);
    ASSERT_EQ(collection->startingStepCount(), 1u);
    StartingCMStepContainer* entry = *collection->startingStepsBegin();
    EXPECT_TRUE(entry->directPreemptDependenceStepList.empty());
    EXPECT_TRUE(entry->indirectPreemptDependenceStepList.empty());
    EXPECT_EQ(entry->getPreemptMethod(), PreemptResourcesTracker::TERMINATE);
    EXPECT_TRUE(entry->extra_booked);
    EXPECT_TRUE(s->_waitingOnIdleQueue);
    EXPECT_FALSE(s->_waiting_on_steps_uptodate);
    EXPECT_EQ(s->_persistent_top_dog_fudge, 0);
    EXPECT_EQ(s->state(), Step::STATE_IDLE);
    EXPECT_NE(amounts(), before) << "the extra is on the time line";
    EXPECT_EQ(machines[0]->tasks_running.getReal(), 0) << "nothing real is booked before the dispatch";
    EXPECT_EQ(virtual_spaces().getCurrentVirtualSpace(), 1);
    EXPECT_EQ(virtual_spaces().getLastInterferingVirtualSpace(), 2);

    EXPECT_EQ(sweep(), 1);
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_FALSE(s->_waitingOnIdleQueue);
    EXPECT_TRUE(s->_waiting_on_steps_uptodate);
    ASSERT_NE(kit.waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);
}

// While the cycle searches an availability space, a start is in it from its
// hand-over to its end: a held start as a starting container from V0 to its
// expected end, the dispatched step as a running one in its place. A start
// whose step is being removed adds none, and its leaving says so.
TEST_F(HandOverTest, TheAvailabilitySpaceFollowsAStartFromItsHandOverToItsDispatch) {
    ClusterAvailabilityVSpace space(nullptr, hard);
    collection->locksem();
    space.initialize();
    collection->unlocksem();
    hard->useAvailabilitySpace(&space);
    const time_t v0 = virtual_spaces().getTimeAtVirtualSpace(0);
    auto kinds = [&space] {
        std::vector<ResourceUpdatingContainer_t> out;
        for (int i = 0; i < space.getTotalResourceContainers(); ++i)
            out.push_back(space.getResourceUpdatingContainer(i)->type());
        return out;
    };
    using C = ResourceUpdatingContainer;

    cmStep* s = placedStep("c1", 0);
    s->stepVars().wallClockLimit.hard(600);
    s->might_be_preempted = true;
    EXPECT_EQ(handOver(s), 0);
    ASSERT_EQ(kinds(), std::vector{STARTING_CM_STEP});
    C* held = space.getResourceUpdatingContainer(0);
    EXPECT_EQ(held->getStartTime(), v0);
    EXPECT_EQ(held->getExpectedEndTime(), s->expectedEndTime(static_cast<long>(v0)));

    EXPECT_EQ(sweep(), 1);
    ASSERT_EQ(kinds(), std::vector{CM_STEP}) << sink.text();
    C* running = space.getResourceUpdatingContainer(0);
    EXPECT_EQ(static_cast<ResourceUpdatingCMStepContainer*>(running)->getCMStep(), s);
    EXPECT_EQ(running->getStartTime(), v0);
    EXPECT_EQ(running->getExpectedEndTime(), s->expectedEndTime(static_cast<long>(v0)));
    EXPECT_TRUE(logged("BF PR: c1 (s) removed from CAS")) << sink.text();
    ASSERT_NE(kit.waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);

    cmStep* gone = placedStep("c2", 1);
    gone->might_be_preempted = true;
    changeState(gone, Step::STATE_REMOVE_PENDING);
    EXPECT_EQ(handOver(gone), 0);
    EXPECT_EQ(kinds(), std::vector{CM_STEP}) << "a start being removed is not in the space";
    lockCycle();
    collection->removeStartingCMStep(*collection->startingStepsBegin());
    unlockCycle();
    EXPECT_EQ(sink.count("ERROR: removeStartingCMStep() did not find c2 in CAS"), 1) << sink.text();
    EXPECT_EQ(kinds(), std::vector{CM_STEP});
    hard->useAvailabilitySpace(nullptr);
}

// A start that preempts a running step waits for it: the step without a
// preempt-class rule keeps SUSPEND and still gets its preempt order, the
// start books its extra, and it goes out once the step is reported
// preempted. A step it only counts on is not preempted.
TEST_F(HandOverTest, AStartWaitsForTheStepsItPreempts) {
    kit.onCode(JobPreemptCmd, PeerReply::acknowledge(1));
    cmStep* running = runningStep("p1", 0);
    cmStep* counted = runningStep("p2", 1);
    cmStep* s = placedStep("p3", 0);
    EXPECT_EQ(handOver(s, {running}, {counted}), 0);
    ASSERT_EQ(collection->startingStepCount(), 1u);
    StartingCMStepContainer* entry = *collection->startingStepsBegin();
    ASSERT_EQ(entry->directPreemptDependenceStepList.size(), 1u);
    PreemptPendingCMStepContainer* p = *entry->directPreemptDependenceStepList.front();
    EXPECT_EQ(p->cm_step, running);
    EXPECT_EQ(p->preempt_method, CV_PREEMPT_SUSPEND);
    EXPECT_EQ(running->state(), Step::STATE_PREEMPT_PENDING);
    EXPECT_EQ(running->preemptingStepId(), string("p3"));
    EXPECT_EQ(counted->state(), Step::STATE_RUNNING);
    EXPECT_TRUE(entry->extra_booked);
    EXPECT_TRUE(free(running));
    EXPECT_TRUE(free(counted));
    auto order = kit.waitFor(JobPreemptCmd, test_support::scaledMs(10000));
    ASSERT_NE(order, nullptr);
    XdrReader r(order->payload.bytes);
    std::string id;
    ASSERT_TRUE(r.text(id));
    EXPECT_EQ(id, "p1");

    EXPECT_EQ(sweep(), 0) << "still waiting on both";
    report(JobPreemptedInboundTransaction::do_work, running);
    counted->lock();
    counted->state(Step::STATE_PREEMPTED);
    counted->unlock();
    EXPECT_EQ(sweep(), 1);
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(collection->findPreemptPendingStep(running), collection->preemptPendingStepsEnd());
    lockCycle();
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(counted));
    unlockCycle();
    for (int i = 0; i < test_support::scaledMs(10000) && ordersAtSchedd(JobStartCmd) < 3; ++i) usleep(1000);
    EXPECT_EQ(ordersAtSchedd(JobStartCmd), 3);
    counted->lock();
    counted->state(Step::STATE_RUNNING);
    counted->unlock();
}

enum class StartKind { NOW, HELD_AND_SWEPT, RESUME, COSCHEDULED_PAIR };

struct BalanceCase {
    const char* what;
    StartKind kind;
};

class BalanceTest : public HandOverTest, public ::testing::WithParamInterface<BalanceCase> {};

// A start that needs no event to go out, taken through its hand-over,
// dispatch, run and end, leaves every real and virtual amount where it
// started.
TEST_P(BalanceTest, HandOverDispatchRunAndEndLeaveEveryAmountWhereItStarted) {
    const BalanceCase& c = GetParam();
    const std::vector<long> before = amounts();
    std::vector<cmStep*> started;
    switch (c.kind) {
        case StartKind::NOW:
            started.push_back(placedStep("b1", 1));
            EXPECT_EQ(handOver(started[0]), 1);
            break;
        case StartKind::HELD_AND_SWEPT:
            started.push_back(placedStep("b1", 1));
            started[0]->might_be_preempted = true;
            EXPECT_EQ(handOver(started[0]), 0);
            EXPECT_EQ(sweep(), 1);
            break;
        case StartKind::RESUME: {
            cmStep* s = runningStep("b1", 2);
            endOfCycle();
            changeState(s, Step::STATE_PREEMPT_PENDING);
            report(JobPreemptedInboundTransaction::do_work, s);
            ASSERT_EQ(s->state(), Step::STATE_PREEMPTED);
            EXPECT_EQ(handOver(s), 1);
            ASSERT_NE(kit.waitFor(JobResumeCmd, test_support::scaledMs(10000)), nullptr);
            report(JobResumedInboundTransaction::do_work, s);
            ASSERT_EQ(s->state(), Step::STATE_RUNNING);
            endOfCycle();
            changeState(s, Step::STATE_COMPLETED);
            awaitReleased(s);
            EXPECT_EQ(amounts(), before);
            return;
        }
        case StartKind::COSCHEDULED_PAIR:
            started = coscheduledSet("cp", 2);
            EXPECT_EQ(handOver(started[0]), 2);
            break;
    }
    for (int i = 0; i < test_support::scaledMs(10000) && ordersAtSchedd(JobStartCmd) < int(started.size()); ++i)
        usleep(1000);
    ASSERT_EQ(ordersAtSchedd(JobStartCmd), int(started.size()));
    for (cmStep* s : started) {
        awaitStarting(s);
        runAndComplete(s);
    }
    EXPECT_EQ(amounts(), before);
}

INSTANTIATE_TEST_SUITE_P(Starts, BalanceTest,
                         ::testing::Values(BalanceCase{"now", StartKind::NOW},
                                           BalanceCase{"held_and_swept", StartKind::HELD_AND_SWEPT},
                                           BalanceCase{"resume", StartKind::RESUME},
                                           BalanceCase{"coscheduled_pair", StartKind::COSCHEDULED_PAIR}),
                         [](const ::testing::TestParamInfo<BalanceCase>& info) { return std::string(info.param.what); });

}  // namespace
