#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "JobStartFixture.h"
#include "config/CvSwitchAdapter.h"
#include "SelectionTranscript.h"
#include "scheduling/SchedWindow.h"

namespace {

// The tracker's daemon-information dumps on the three machines of the
// start fixture, compared with the expected files in tracker_dumps/.
class TrackerDumpsTest : public JobStartDispatchTest {
protected:
    // The dump lines logged by `dump`, each with its newline.
    template <class Dump>
    std::string dumped(Dump dump, uint64_t flags = D_ALWAYS) {
        const uint64_t old = printer.flags();
        printer.setFlags(flags);
        sink.clear();
        dump();
        printer.setFlags(old);
        std::istringstream in(sink.text());
        std::string out, line;
        while (std::getline(in, line))
            if (line.rfind("BF PR:", 0) == 0 || line.rfind("CV: QZ:", 0) == 0) out += line + "\n";
        return out;
    }
    static std::string expected(const char* name) {
        return selection_transcript::readFile(selection_transcript::expectedDir("tracker_dumps") + name);
    }
    cmStep* stepIn(const char* id, Step::state_code state, const std::vector<std::vector<int>>& nodes) {
        cmStep* s = addStep({id});
        for (size_t k = 1; k < nodes.size(); ++k) {
            auto* node = new Node;
            node->instances(1, 1);
            auto* task = new Task;
            task->numTasks(1);
            node->addTask(task);
            s->addNode(node);
        }
        place(s, placement(nodes, false));
        // Filed again as idle, a step would lose its placement.
        if (state != Step::STATE_IDLE) changeState(s, state);
        return s;
    }
    static void setReal(cmMachine* m, int steps, int tasks) {
        m->steps_running.setReal(steps, 0);
        m->tasks_running.setReal(tasks, 0);
    }
    void dumpsBesideALoad(int load_rounds);
};

// Each machine recounted from its steps: a pending step with two nodes on
// m0 counts twice there, a running step whose preemption gave its
// resources back counts nowhere, and idle m2 shows its lines without an
// error. A counter booked twice is reported.
TEST_F(TrackerDumpsTest, TheAnalysisRecountsEachMachineFromItsSteps) {
    stepIn("a1", Step::STATE_PENDING, {{0}, {0}});
    cmStep* given_back = stepIn("a2", Step::STATE_RUNNING, {{1}});
    given_back->resources_preempted = true;
    stepIn("a3", Step::STATE_IDLE, {{2}});
    setReal(machines[0], 2, 2);
    bool mismatch = true;
    EXPECT_EQ(dumped([&] { mismatch = PreemptResourcesTracker::printAnalysis(); }), expected("analysis.txt"));
    EXPECT_FALSE(mismatch);

    setReal(machines[0], 3, 2);
    std::string text = dumped([&] { mismatch = PreemptResourcesTracker::printAnalysis(); });
    EXPECT_TRUE(mismatch);
    EXPECT_NE(text.find("BF PR:   steps_running  (computed, real) = (2, 3)\nBF PR: ERROR!!! steps_running mismatch!\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("tasks_running mismatch"), std::string::npos);
    given_back->resources_preempted = false;
    for (cmMachine* m : machines) setReal(m, 0, 0);
}

// Every step with its part in the collection: "s" for a start (also one
// that is preempt pending as well), "p" for a step a start waits on, "r"
// for the others; under D_SCHED each step's machines with its tasks.
TEST_F(TrackerDumpsTest, TheStepPathMarksEachStepsPartInTheCollection) {
    cmStep* start = stepIn("g1", Step::STATE_IDLE, {{0}, {1}});
    cmStep* waited = stepIn("g2", Step::STATE_RUNNING, {{2}});
    cmStep* both = stepIn("g3", Step::STATE_RUNNING, {{1}});
    stepIn("g4", Step::STATE_RUNNING, {{2}});
    lockCycle();
    auto* entry = new StartingCMStepContainer(start);
    starting_list_iterator at = collection->insertStartingCMStepContainer(entry);
    for (cmStep* d : {waited, both}) {
        preempt_pending_set_iterator p = collection->getPreemptPendingCMStepContainer(d);
        entry->addDirectPreemptDependence(p);
        (*p)->setDirectPreemptDependence(at);
    }
    auto* both_entry = new StartingCMStepContainer(both);
    collection->insertStartingCMStepContainer(both_entry);
    unlockCycle();
    EXPECT_EQ(dumped([] { PreemptResourcesTracker::printGlobalStepPath(); }), expected("step_path.txt"));
    EXPECT_EQ(dumped([] { PreemptResourcesTracker::printGlobalStepPath(); }, D_ALWAYS | D_SCHED),
              expected("step_path_machines.txt"));
    lockCycle();
    collection->removeStartingCMStep(both_entry);
    collection->removeStartingCMStep(entry);
    while (collection->preemptPendingStepCount() > 0)
        collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
    unlockCycle();
}

// An amount's text: the real amount, then one per virtual space.
TEST_F(TrackerDumpsTest, AnAmountReadsRealThenEverySpace) {
    VirtualSpaces& vs = virtual_spaces();
    vs.initialize();
    vs.setNumberVirtualSpaces(3);
    ResourceAmount<int> amount(ResourceAmount<int>::USED_CONNOTATION);
    amount.setReal(4, 2);
    amount.decreaseVirtual(2, 1, 1);
    amount.decreaseVirtual(4, 2, 2);
    EXPECT_EQ(PreemptResourcesTracker::resourceAmountToString(amount, 1), " 4,  4,  2,  0");
    EXPECT_EQ(PreemptResourcesTracker::resourceAmountToString(amount, 0), "4,4,2,0");
    ResourceAmount<unsigned long> big(ResourceAmount<unsigned long>::USED_CONNOTATION);
    big.setReal(5000000000UL, 2);
    EXPECT_EQ(PreemptResourcesTracker::resourceAmountToString(big), "5000000000, 5000000000, 5000000000, 5000000000");
}

// The inventory of the records, the machines, the cluster and the time
// line; an aggregate adapter shows its available windows and its memory; a
// window allocation shows its window's name and start (a machine serving
// two of its nodes twice), or its space's time without a window; without a
// Quazel machine it has no "CV: QZ:" line.
TEST_F(TrackerDumpsTest, TheInventoryListsEveryAmount) {
    cmMachine* m3 = addMachine({"m3", "S:3:0 C:batch:3:0:0", "", false, 0, "G:sn0:switch:sn0:5:1:16:4096"});
    MachineResources::adapter_iterator at = 0;
    auto* sn0 = dynamic_cast<CvSwitchAdapter*>(m3->resources().getFirstAdapter(at));
    ASSERT_NE(sn0, nullptr);
    // Two windows that suspended steps left free count while tests consider them.
    sn0->windowIds().getPreemptedStepFreeWindows() = 2;
    sn0->windowIds().setConsiderFlag(true);
    machines[1]->steps_running.setReal(1, 1);
    auto* window = new SchedWindow();
    window->get_ref(nullptr);
    window->name("node0.5.0");
    window->startTime(1000000120);
    window->endTime(1000000720);
    SchedWindowAllocation staged(window), orphaned(nullptr);
    staged.virtual_space = 2;
    orphaned.virtual_space = 1;
    machines[0]->sched_window_allocations = {&staged, &staged};
    machines[1]->sched_window_allocations = {&orphaned};
    const std::string text = dumped([] { PreemptResourcesTracker::printInventory(); });
    machines[0]->sched_window_allocations.clear();
    machines[1]->sched_window_allocations.clear();
    // Set at their spaces, not given them: nothing to give back.
    staged.virtual_space = orphaned.virtual_space = -1;
    window->rel_ref(nullptr);
    EXPECT_EQ(text, expected("inventory.txt"));
    EXPECT_EQ(text.find("CV: QZ:"), std::string::npos);
    machines[1]->steps_running.setReal(0, 3);
}

// The four dumps as the daemon-information request runs them, over and
// over on a thread of their own, beside starts that are handed over, wait
// for a preemption, go out, run and end (`rounds` of them, on m0..m2). They
// read every object whole (ThreadSanitizer finds no race) and change
// nothing the load relies on. A round of dumps waits for the load to move
// on since the last one: back to back, the rounds hold Queues so much of
// the time that the load hardly ever gets it.
void TrackerDumpsTest::dumpsBesideALoad(int load_rounds) {
    kit.onCode(JobPreemptCmd, PeerReply::acknowledge(1));
    printer.setFlags(D_ALWAYS | D_SCHED);
    // Read before the dumps start: the reading selects each resource's
    // context, a change of its own.
    const std::vector<long> before = amounts();
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::atomic<int> progress{0};
    std::thread dumper([&] {
        int seen = -1;
        while (!done.load() || rounds.load() < 2) {
            if (!done.load()) {
                // Until the load has taken a step since the last round.
                while (progress.load() == seen && !done.load()) usleep(1000);
                seen = progress.load();
            }
            LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
            daemon->lockQueues("dumps");
            PreemptResourcesTracker::printAnalysis();
            collection->locsemread();
            collection->print();
            collection->unlocksem();
            PreemptResourcesTracker::printGlobalStepPath();
            PreemptResourcesTracker::printInventory();
            daemon->unlockQueues("dumps");
            LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
            rounds.fetch_add(1);
            // What the dumps wrote is not looked at: the log would grow
            // with every round.
            sink.clear();
        }
    });
    // A placement moves the time line: under Queues, as in the cycle.
    auto placedUnderQueues = [&](const std::string& id, int machine) {
        StepSpec spec{id};
        spec.scratch = 2;
        spec.licence = 1;
        cmStep* s = addStep(spec);
        daemon->lockQueues("test");
        place(s, placement({{machine}}, true));
        daemon->unlockQueues("test");
        progress.fetch_add(1);
        return s;
    };
    for (int round = 0; round < load_rounds; ++round) {
        const std::string tag = "L" + std::to_string(round);
        cmStep* victim = placedUnderQueues(tag + "v", round % 3);
        lockCycle();
        lockStepReadToPromote(&victim->stepLock(), victim->id().data(), "test", __LINE__);
        EXPECT_EQ(collection->addStartingCMStep(victim), 1);
        unlockStep(&victim->stepLock(), victim->id().data(), "test", __LINE__);
        unlockCycle();
        progress.fetch_add(1);
        awaitStarting(victim);
        changeState(victim, Step::STATE_RUNNING);
        cmStep* start = placedUnderQueues(tag + "s", round % 3);
        std::vector<cmStep*> direct{victim}, none, resume;
        lockCycle();
        lockStepReadToPromote(&start->stepLock(), start->id().data(), "test", __LINE__);
        EXPECT_EQ(collection->addStartingCMStep(start, direct, none, resume), 0);
        unlockStep(&start->stepLock(), start->id().data(), "test", __LINE__);
        unlockCycle();
        progress.fetch_add(1);
        // The time line changes under Queues, as in the negotiator's cycle.
        lockCycle();
        endOfCycle();
        JobCompletedCommand::do_work(victim);
        unlockCycle();
        progress.fetch_add(1);
        awaitReleased(victim);
        awaitStarting(start);
        changeState(start, Step::STATE_RUNNING);
        changeState(start, Step::STATE_COMPLETED);
        progress.fetch_add(1);
        awaitReleased(start);
    }
    done.store(true);
    dumper.join();
    EXPECT_GE(rounds.load(), 2);
    EXPECT_EQ(amounts(), before);
    EXPECT_EQ(collection->startingStepCount(), 0u);
}

TEST_F(TrackerDumpsTest, TheDumpsRunBesideADispatchingLoad) { dumpsBesideALoad(4); }

// The same on a large cluster: 997 machines more, with 10,000 running steps
// of one task each spread over them and counted on them, so that every dump
// walks 1,000 machines and 10,000 steps each round.
TEST_F(TrackerDumpsTest, TheDumpsOfAThousandMachinesAndTenThousandStepsRunBesideADispatchingLoad) {
    constexpr int kMachines = 1000;
    constexpr int kSteps = 10000;
    std::vector<cmMachine*> crowded;
    for (int i = static_cast<int>(machines.size()); i < kMachines; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "c%04d", i);
        crowded.push_back(addMachine({name, "S:16:0 C:batch:16:0:0", "", false, 100, ""}));
    }
    std::vector<cmStep*> running;
    running.reserve(kSteps);
    for (int i = 0; i < kSteps; ++i) {
        auto* s = new cmStep;
        s->get_ref(nullptr);
        char id[32];
        std::snprintf(id, sizeof id, "crowd.%05d.0", i);
        s->id(id);
        s->state(Step::STATE_RUNNING);
        auto* node = new Node;
        node->addTask(new Task);
        node->addMachine(crowded[static_cast<size_t>(i) % crowded.size()]->name);
        s->addNode(node);
        string key = s->id();
        daemon->global_steppath.enqueue(s, &key);
        running.push_back(s);
    }
    for (size_t i = 0; i < crowded.size(); ++i) {
        const int here = kSteps / static_cast<int>(crowded.size()) + (static_cast<int>(i) < kSteps % static_cast<int>(crowded.size()));
        setReal(crowded[i], here, here);
    }
    // Two rounds of the load: about a second a round of dumps under
    // ThreadSanitizer here.
    dumpsBesideALoad(2);
    for (cmStep* s : running) {
        string key = s->id();
        daemon->global_steppath.dequeue(&key);
        s->rel_ref(nullptr);
    }
    for (cmMachine* m : crowded) setReal(m, 0, 0);
}

}  // namespace
