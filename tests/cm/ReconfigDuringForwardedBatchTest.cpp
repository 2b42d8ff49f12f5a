#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "inbound/ForwardStartdInfo.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "RecordsFixture.h"
#include "lib/thread/ConfigLockProbe.h"
#include "thread/ThreadPool.h"
#include "thread/RASModule.h"

namespace {

const char* const kMachines = "machine node1 {\n}\nmachine node2 {\n}\n";
const char* const kPending = "MAX_CM_CYCLE_DELAY = 60\n";
const char* const kNoDelay = "MAX_CM_CYCLE_DELAY = 0\n";

// Holds the reports of a batch back until opened, so that the batch is known
// to be under way (server path held, the pool at work) when the
// reconfiguration asks for the configuration lock. The wait is no library
// wait: a report being applied keeps its pool thread's hold, as slow work
// does.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> hold(mtx_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(hold, [&] { return open_; });
    }
    void awaitEntered(int n) {
        std::unique_lock<std::mutex> hold(mtx_);
        changed_.wait(hold, [&] { return entered_ >= n; });
    }
    void openUp() {
        std::lock_guard<std::mutex> hold(mtx_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mtx_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

class GatedReport : public ForwardStartdInfoWorkItem {
public:
    GatedReport(cmMachine* m, datum* report, Gate& gate) : ForwardStartdInfoWorkItem(m, report), gate_(gate) {}
    ResultItem* do_work() override {
        gate_.pass();
        return ForwardStartdInfoWorkItem::do_work();
    }

private:
    Gate& gate_;
};

// The daemon object on node1 and node2 with a pool of one thread: a batch of
// two reports has its first on the pool and its second queued behind it.
class ReconfigDuringForwardedBatchTest : public RecordsFixture {
protected:
    void TearDown() override {
        if (daemon) delete daemon->cm_thread_pool;
        if (daemon) daemon->cm_thread_pool = nullptr;
        for (cmMachine* m : machines) m->rel_ref("test");
        machines.clear();
        RASModule::setDefRASModule(nullptr);   // the last reconfiguration's
        RecordsFixture::TearDown();
    }

    void startOn(const char* delay) {
        startWith(std::string(delay) + kMachines);
        for (const char* name : {"node1", "node2"}) {
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            ASSERT_NE(m, nullptr) << name;   // the look-up's reference is the test's
            machines.push_back(m);
        }
        daemon->cm_thread_pool = new ThreadPool(1);
    }
    void queueReports(Gate& gate) {
        for (cmMachine* m : machines) {
            m->setFlag(cmMachine::STARTD_AVAILABLE, false);
            // The machine's own startd report, as the collector forwards it.
            m->set_startd_state("Idle");
            CvStream out(XDR_ENCODE);
            ASSERT_TRUE(startd_report::encodeGroup(out, string("grp"), {m}));
            ASSERT_TRUE(startd_report::encodeEnd(out));
            ASSERT_TRUE(out.endofrecord(1));
            datum report = out.take_bytes();
            daemon->queue_forward_startd_info(new GatedReport(m, &report, gate));
        }
    }
    // The batch on a thread of the library, as the daemon's worker runs it.
    void startBatch(probe::Flag& done) {
        ASSERT_GE(probe::startOnLibraryThread(
                      [this, &done] {
                          daemon->apply_forward_startd_info_batch();
                          done.set();
                      },
                      "process_forward_startd_info_work_items"),
                  0);
    }
    // The reconfiguration has given its holds up and waits for the lock.
    void awaitReconfigurationWaiting() {
        for (int i = 0; i < 60000 && daemon->configLock().waitingWriters() == 0; ++i) usleep(1000);
        ASSERT_GT(daemon->configLock().waitingWriters(), 0);
    }
    // Threads that wait for one another end nothing: a failed wait stops
    // the program rather than leave the fixture to wait for ever.
    static void expectEnds(probe::Flag& flag, const char* what) {
        if (flag.waitSet()) return;
        ADD_FAILURE() << what << " never ended: the batch and the reconfiguration wait for each other";
        std::fflush(stdout);
        std::abort();
    }

    // Runs in the death test's child, which the shutdown ends; a deadlock
    // ends it by SIGALRM instead.
    [[noreturn]] void reconfigureOnTheSignalThreadThenTerminate() {
        alarm(60);
        daemon->set_sigs();
        Gate gate;
        queueReports(gate);
        probe::Flag batch_done;
        startBatch(batch_done);
        gate.awaitEntered(1);
        kill(getpid(), SIGHUP);
        awaitReconfigurationWaiting();
        kill(getpid(), SIGTERM);
        gate.openUp();
        for (;;) pause();
    }

    std::vector<cmMachine*> machines;
};

// The pending reconfiguration runs on the negotiator thread between cycles.
TEST_F(ReconfigDuringForwardedBatchTest, APendingReconfigurationAndAForwardedStartdBatchBothEnd) {
    startOn(kPending);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        sink.clear();
        Gate gate;
        queueReports(gate);
        probe::Flag batch_done, reconfig_done;
        startBatch(batch_done);
        gate.awaitEntered(1);
        daemon->handleSighup();
        ASSERT_TRUE(daemon->needsReconfig());
        ASSERT_GE(probe::startOnLibraryThread(
                      [this, &reconfig_done] {
                          daemon->performPendingReconfig();
                          reconfig_done.set();
                      },
                      "negotiateThread"),
                  0);
        awaitReconfigurationWaiting();
        gate.openUp();
        expectEnds(batch_done, "the forwarded-startd batch");
        expectEnds(reconfig_done, "the reconfiguration");
        EXPECT_TRUE(logged("Re reading config file\n"));
        for (cmMachine* m : machines) EXPECT_TRUE(m->flagIsSet(cmMachine::STARTD_AVAILABLE)) << m->name.data();
        EXPECT_EQ(daemon->serverpath.lock.readerCount(), 0);
    }
}

// With no cycle delay the signal thread reconfigures at once, so a SIGTERM
// that comes meanwhile is handled only when the reconfiguration has ended;
// the shutdown then ends the process with status 0.
TEST_F(ReconfigDuringForwardedBatchTest, AReconfigurationOnTheSignalThreadDuringABatchLetsSigtermEndTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    startOn(kNoDelay);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(reconfigureOnTheSignalThreadThenTerminate(), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
