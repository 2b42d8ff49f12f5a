#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "JobStartFixture.h"
#include "SelectionTranscript.h"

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
// line; without a Quazel machine it has no "CV: QZ:" line.
TEST_F(TrackerDumpsTest, TheInventoryListsEveryAmount) {
    machines[1]->steps_running.setReal(1, 1);
    const std::string text = dumped([] { PreemptResourcesTracker::printInventory(); });
    EXPECT_EQ(text, expected("inventory.txt"));
    EXPECT_EQ(text.find("CV: QZ:"), std::string::npos);
    machines[1]->steps_running.setReal(0, 3);
}

// The four dumps, run over and over beside starts that are handed over,
// wait for a preemption, go out, run and end, read every object whole
// (ThreadSanitizer finds no race) and change nothing the load relies on.
TEST_F(TrackerDumpsTest, TheDumpsRunBesideADispatchingLoad) {
    kit.onCode(JobPreemptCmd, PeerReply::acknowledge(1));
    printer.setFlags(D_ALWAYS | D_SCHED);
    // Read before the dumps start: the reading selects each resource's
    // context, a change of its own.
    const std::vector<long> before = amounts();
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread dumper([&] {
        // As the daemon-information request runs them.
        while (!done.load() || rounds.load() < 2) {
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
        return s;
    };
    for (int round = 0; round < 4; ++round) {
        const std::string tag = "L" + std::to_string(round);
        cmStep* victim = placedUnderQueues(tag + "v", round % 3);
        lockCycle();
        lockStepReadToPromote(&victim->stepLock(), victim->id().data(), "test", __LINE__);
        EXPECT_EQ(collection->addStartingCMStep(victim), 1);
        unlockStep(&victim->stepLock(), victim->id().data(), "test", __LINE__);
        unlockCycle();
        awaitStarting(victim);
        changeState(victim, Step::STATE_RUNNING);
        cmStep* start = placedUnderQueues(tag + "s", round % 3);
        std::vector<cmStep*> direct{victim}, none, resume;
        lockCycle();
        lockStepReadToPromote(&start->stepLock(), start->id().data(), "test", __LINE__);
        EXPECT_EQ(collection->addStartingCMStep(start, direct, none, resume), 0);
        unlockStep(&start->stepLock(), start->id().data(), "test", __LINE__);
        unlockCycle();
        // The time line changes under Queues, as in the negotiator's cycle.
        lockCycle();
        endOfCycle();
        JobCompletedCommand::do_work(victim);
        unlockCycle();
        awaitReleased(victim);
        awaitStarting(start);
        changeState(start, Step::STATE_RUNNING);
        changeState(start, Step::STATE_COMPLETED);
        awaitReleased(start);
    }
    done.store(true);
    dumper.join();
    EXPECT_GE(rounds.load(), 2);
    EXPECT_EQ(amounts(), before);
    EXPECT_EQ(collection->startingStepCount(), 0u);
}

}  // namespace
