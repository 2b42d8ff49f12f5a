// A listed data-staging window through whole backfill cycles: each cycle's
// top-dog search gives it its space, the cycle's end deletes that
// allocation, and the window stays for the next cycle. The lines of the
// windows and the top dogs are compared with tests/cm/dispatch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "HoldAndDeferFixture.h"
#include "PeerKit.h"
#include "scheduling/Hard.h"
#include "scheduling/SchedWindow.h"
#include "scheduling/TopDog.h"
#include "steps/DstgSchedHelper.h"
#include "support/Bounds.h"

namespace {

std::string expectedPath(const char* name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/dispatch/" + name + ".txt";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The windows' and the top dogs' lines, times shown after the cycle's now
// ("now+N") and addresses blanked.
std::string transcript(const std::vector<std::string>& entries, long now) {
    static const char* const kept[] = {"DSTG:", "BF PR: TopDog", "BF PR: VR add", "BF PR: VR remove"};
    std::string out;
    for (const std::string& e : entries) {
        std::istringstream in(e);
        std::string line;
        while (std::getline(in, line)) {
            bool keep = false;
            for (const char* k : kept) keep = keep || line.find(k) != std::string::npos;
            if (!keep) continue;
            line = line.substr(line.find_first_not_of(" \t"));
            line = std::regex_replace(line, std::regex("0x[0-9a-f]+"), "ADDR");
            std::smatch m;
            std::string shown;
            static const std::regex number("[0-9]{9,}");
            auto from = line.cbegin();
            while (std::regex_search(from, line.cend(), m, number)) {
                shown += std::string(from, m[0].first) + "now+" + std::to_string(std::stol(m[0].str()) - now);
                from = m[0].second;
            }
            out += shown + std::string(from, line.cend()) + "\n";
        }
    }
    return out;
}

// Machines "m0".."m3" of one initiator each, a recording schedd that
// acknowledges every start, and whole cycles as the negotiator runs them.
class DstgSchedWindowsCycleTest : public HoldAndDeferFixture {
protected:
    DstgSchedWindowsCycleTest() { scheduler_kind = "BACKFILL"; }
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        for (const char* name : {"m0", "m1", "m2", "m3"}) addMachine({name, "S:1:0 C:batch:1:0:0"});
        ASSERT_EQ(kit.listenUnix(dir + "/schedd"), 0);
        for (AllCommands code : {JobStartCmd, JobResumeCmd, JobNotRunCmd}) kit.onCode(code, PeerReply::acknowledge(1));
        shutdown_machine_queues();
        MachineQueue* q = machine_queue(schedd, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string((dir + "/schedd").c_str()));
        q->setRetryDelay(1);
    }
    void TearDown() override {
        DstgSchedHelper::theInstance().removeAllSchedWindows();
        for (int i = 0; i < daemon->top_dogs_from_last_dispatching_cycle.size(); ++i)
            delete daemon->top_dogs_from_last_dispatching_cycle[i];
        daemon->top_dogs_from_last_dispatching_cycle.clear();
        daemon->persistent_top_dogs.clear();
        for (cmStep* s : steps) {
            Hard::keepPlacementForStart(s, nullptr);
            daemon->wallclockhardqueue.dequeue(s);
            daemon->wallclocksoftqueue.dequeue(s);
        }
        for (cmStep* s : steps) awaitReleased(s);
        while (daemon->assign_cpu_usages_list.size() > 0) {
            daemon->assign_cpu_usages_list.back()->rel_ref("test");
            daemon->assign_cpu_usages_list.pop_back();
        }
        HoldAndDeferFixture::TearDown();
    }
    bool starting(cmStep* s) {
        for (int i = 0; i < test_support::scaledMs(10000); ++i) {
            if (stateOf(s) == Step::STATE_STARTING) return true;
            usleep(1000);
        }
        return false;
    }
    long nowSeconds() { return clock.now().tv_sec; }

    Hard* hard = nullptr;
    PeerKit kit{CV_XactSchedd};
};

TEST_F(DstgSchedWindowsCycleTest, AListedWindowGetsItsSpaceInEachCyclesTopDogSearch) {
    cmStep* running = waiting("r.1", 2, 600);
    hard->do_dispatching();
    ASSERT_TRUE(starting(running)) << Step::stateName(stateOf(running));
    changeState(running, Step::STATE_RUNNING);
    // A step that waits for every machine becomes the top dog at the
    // running step's end; a window for another step starts before that.
    waiting("big.1", 4, 600);
    StepSpec staged{"app.1"};
    cmStep* app = addStep(staged);
    app->stepVars().wallClockLimit.set(300, 300);
    // Held, so that the walk does not start it: only its window is looked at.
    app->setFlag(Step::FLAG_SYSTEM_HOLD);
    DstgSchedHelper& dstg = DstgSchedHelper::theInstance();
    auto* window = new SchedWindow(app, nowSeconds() + 310);
    ASSERT_TRUE(dstg.insertSchedWindowInList(window, app));

    std::string got;
    for (int cycle = 1; cycle <= 2; ++cycle) {
        clock.advance(10000);
        sink.clear();
        hard->do_dispatching();
        got += "== cycle " + std::to_string(cycle) + "\n" + transcript(sink.lines(), nowSeconds());
        EXPECT_EQ(dstg.findSchedWindowAllocationInResourceList(app), nullptr) << "the allocation ends with the cycle";
        EXPECT_EQ(dstg.findSchedWindowInList(app), 0) << "the window stays";
    }
    const std::string path = expectedPath("staging_window_across_cycles");
    if (std::getenv("CORV_WRITE_EXPECTED")) std::ofstream(path) << got;
    EXPECT_EQ(got, readFile(path)) << path;
    changeState(running, Step::STATE_COMPLETED);
}

}  // namespace
