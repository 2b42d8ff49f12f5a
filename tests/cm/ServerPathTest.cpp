/*
 * Exercises the daemon's server path, the list of machines kept in MACHPRIO order, from queuing a
 * change to applying it. Machines are built by the fixture, then reported up or down under their
 * lock, which at most queues a change. The path is altered when a batch or a pass of the server
 * path thread runs, so tests apply before they read the order back. The same batches maintain each
 * island's own path and idle count. Daemon, configuration and machine table are shared by the
 * helpers and rebuilt for every test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cm.h"
#include "machines/cmIsland.h"
#include "config/CvCluster.h"
#include "config/Expression.h"
#include "support/LogCapture.h"
#include "thread/LockTrace.h"
#include "RunPolicyText.h"

namespace {



using Names = std::vector<std::string>;

// A daemon with a cluster whose MACHPRIO is 0 - LoadAvg, and machines the
// test makes serve (or not) with a load estimate of its choice.
class ServerPathTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_CM | D_SCHED);
        CvConfig::clear_configuration();
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text("", "test", errors), 1);
        // Negating the load makes the least loaded machine rank first: loads 10 and 5 give
        // priorities -10 and -5, so the machine with load 5 leads.
        CvConfig::this_cluster->machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
        daemon = new cm;
    }
    void TearDown() override {
        dropClassRecords(daemon);
        delete daemon;
        // Gives back the reference taken when the fixture made the machine. The vector keeps its
        // now stale pointers, so a test that tears down midway has to clear it.
        for (cmMachine* m : machines) m->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        LogCaptureTest::TearDown();
    }

    cmMachine* machine(const char* name, float load = 0.0f, const char* island = "") {
        auto* m = new cmMachine;
        m->get_ref("test");
        m->name = name;
        m->loadavg = load;
        m->max_starters = 1;
        m->set_island(island);
        m->setFlag(cmMachine::JOBS_UNVERIFIED, false);
        machines.push_back(m);
        return m;
    }
    // What a startd report or its loss decides, under the machine's lock.
    void serve(cmMachine* m, bool up) {
        // The report is taken in with the machine write-locked, while the tail it yields is
        // finished only after the unlock. When the machine goes down the tail stays as
        // default-constructed and is still passed on.
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        cmMachine::StartdTail tail;
        if (up) {
            m->set_startd_state("Idle");
            // Feeds the machine's present load back through the setter, so a test chooses the load
            // by assigning loadavg before it calls this.
            m->set_load_average(m->loadavg);
            m->set_run_policy(runPolicy("S:1:0 C:batch:1:0:0"));
            tail = m->startdInfoLocked();
        } else {
            m->startd_down();
        }
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        m->finishStartdInfo(tail);
    }
    // Takes no lock itself. Callers either run while no pass is active or, as the thread test
    // does, hold the serverpath read lock around the call.
    Names serverPath() {
        Names names;
        for (cmMachine* m = daemon->serverpath.first(); m; m = daemon->serverpath.next()) names.push_back(m->name.data());
        return names;
    }
    static Names islandPath(cmIsland* island) {
        Names names;
        BTreeManager<cmMachine, cmMachine>::Cursor_t cursor(0, 5);
        for (cmMachine* m = island->_island_serverpath.first(cursor); m; m = island->_island_serverpath.next(cursor))
            names.push_back(m->name.data());
        return names;
    }

    cm* daemon = nullptr;
    // In creation order, with one reference held on each for the length of the test.
    std::vector<cmMachine*> machines;
};

struct Report {
    const char* machine;
    float load;
    bool up;
};

// An empty second batch still leads to an apply, which then finds nothing queued and must leave
// the order alone.
struct ServerPathCase {
    const char* what;
    std::vector<Report> first_batch;
    std::vector<Report> second_batch;
    Names expected;
};

// In the changed-load case a drops from -1 to -3 and so falls behind b at -2; with equal
// priorities the name decides.
TEST_F(ServerPathTest, MachinesJoinAndLeaveInMachprioOrderOnlyWhenABatchIsApplied) {
    const std::vector<ServerPathCase> cases = {
        {"higher MACHPRIO first", {{"n1", 10, true}, {"n2", 5, true}}, {}, {"n2", "n1"}},
        {"equal MACHPRIO in name order", {{"b", 1, true}, {"c", 1, true}, {"a", 1, true}}, {}, {"a", "b", "c"}},
        {"a machine whose startd went down leaves", {{"a", 1, true}, {"b", 2, true}}, {{"a", 1, false}}, {"b"}},
        {"a changed load moves the machine", {{"a", 1, true}, {"b", 2, true}}, {{"a", 3, true}}, {"b", "a"}},
        {"a machine never up never joins", {{"a", 1, false}, {"b", 2, true}}, {}, {"b"}},
    };
    for (const ServerPathCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an empty path and a fresh daemon. The vector is cleared after the
        // teardown, which still needs it to release the machines, and before the next setup, or
        // the look-up by name below would find machines already released.
        TearDown();
        machines.clear();
        SetUp();
        std::vector<std::string> names;
        auto apply = [&](const std::vector<Report>& reports) {
            for (const Report& r : reports) {
                cmMachine* m = nullptr;
                // A name seen in an earlier batch must reach the same machine object, otherwise
                // the second batch would add a machine instead of updating one.
                for (cmMachine* known : machines)
                    if (r.machine == std::string(known->name.data())) m = known;
                if (!m) m = machine(r.machine);
                m->loadavg = r.load;
                serve(m, r.up);
            }
            daemon->apply_serverpath_updates();
        };
        apply(c.first_batch);
        apply(c.second_batch);
        EXPECT_EQ(serverPath(), c.expected);
        for (cmMachine* m : machines) {
            const bool on = daemon->serverpath.do_find(m) != nullptr;
            // A successful find hands back a reference, released here so that the count stays
            // balanced.
            if (on) m->rel_ref(nullptr);
            EXPECT_EQ(m->flagIsSet(cmMachine::ON_SERVERPATH), on) << m->name.data();
            // Applying the batch must clear the pending mark even for a machine that did not join.
            EXPECT_FALSE(m->flagIsSet(cmMachine::SERVERPATH_CHANGE_PENDING)) << m->name.data();
        }
    }
}

TEST_F(ServerPathTest, ProducersOnlyQueueAndTheBatchAppliesEachQueuedEntry) {
    cmMachine* a = machine("a");
    serve(a, true);
    EXPECT_TRUE(serverPath().empty());   // queued, not applied
    EXPECT_TRUE(sink.contains("update server path thread with machine a"));
    serve(a, true);                      // already waiting: not queued again
    EXPECT_EQ(daemon->apply_serverpath_updates(), 1);
    EXPECT_EQ(serverPath(), Names{"a"});
    EXPECT_TRUE(sink.contains("Adding machine a to server list with priority"));
    EXPECT_TRUE(sink.contains("do_update_server_path requests NEGOTIATOR CYCLE"));

    // Queuing directly is not held back for a machine already waiting, unlike the second report
    // above. The result counts entries taken from the queue rather than changes made, hence 3 with
    // the path unaltered.
    for (int i = 0; i < 3; ++i) daemon->queue_update_serverpath(a);
    EXPECT_EQ(daemon->apply_serverpath_updates(), 3);   // settled: each entry changes nothing
    EXPECT_EQ(serverPath(), Names{"a"});
    EXPECT_EQ(daemon->apply_serverpath_updates(), 0);
}

TEST_F(ServerPathTest, AJoiningMachineWakesTheNegotiatorOnlyOnAMaximumCycleDelay) {
    for (int delay : {0, 60}) {
        SCOPED_TRACE(delay);
        daemon->MaxCMInterval = delay;
        // Clears whatever was posted earlier, so that only this round's machine can account for a
        // post.
        daemon->cm_event.reset();
        cmMachine* m = machine(delay ? "with-delay" : "no-delay");
        serve(m, true);
        daemon->apply_serverpath_updates();
        if (delay) {
            EXPECT_EQ(daemon->cm_event.wait(), 1);
        }
        // The event keeps the first code posted until it is reset. With a delay of 60 the 1 is
        // still there and 7 is ignored; with 0 the 7 is delivered, which also keeps the wait from
        // blocking.
        daemon->cm_event.post(7);   // when the machine posted nothing, 7 is the first post
        EXPECT_EQ(daemon->cm_event.wait(), delay ? 1 : 7);
    }
}

TEST_F(ServerPathTest, IslandsAreMadeOnFirstUseAndCountIdleMachinesOnce) {
    cmMachine* none = machine("none");
    cmMachine* a1 = machine("a1", 1, "A");
    cmMachine* a2 = machine("a2", 2, "A");
    cmMachine* lower = machine("lower", 1, "a");
    // Set before the machine is served, so that it already counts as busy when it joins its
    // island.
    a2->tasks_running.setReal(1);   // in every space too
    for (cmMachine* m : {none, a1, a2, lower}) serve(m, true);
    daemon->apply_serverpath_updates();

    EXPECT_EQ(none->cm_island, nullptr);
    // Island names are case-sensitive, so A and a are two islands, listed in order of first use;
    // the machine with an empty island name creates none.
    ASSERT_EQ(daemon->island_list.size(), 2u);
    cmIsland* A = daemon->island_list[0];
    EXPECT_STREQ(A->_island_name.data(), "A");
    EXPECT_STREQ(daemon->island_list[1]->_island_name.data(), "a");
    EXPECT_EQ(a1->cm_island, A);
    EXPECT_EQ(a2->cm_island, A);
    EXPECT_EQ(islandPath(A), (Names{"a1", "a2"}));
    EXPECT_EQ(A->_num_idle_machines_avail.getReal(), 1);   // a2 runs a task
    EXPECT_EQ(A->_num_idle_machines_avail.getVirtual(0), 1);

    serve(a1, false);
    daemon->apply_serverpath_updates();
    EXPECT_EQ(a1->cm_island, A);   // keeps its island off the path
    EXPECT_EQ(islandPath(A), Names{"a2"});
    serve(a1, true);
    daemon->apply_serverpath_updates();
    EXPECT_EQ(islandPath(A), (Names{"a1", "a2"}));
    EXPECT_EQ(A->_num_idle_machines_avail.getReal(), 1);   // not counted again
}

TEST_F(ServerPathTest, MachineNumbersFollowCreationAndAreNeverReused) {
    // Replaces the fixture's flags, since the lock messages counted below are written under
    // D_LOCKING.
    printer.setFlags(D_ALWAYS | D_LOCKING);
    const int before = daemon->MachineNumber;
    cmMachine* first = machine("first");
    auto* gone = new cmMachine;
    // Read while the machine still exists, as releasing its one reference deletes it.
    const int gone_number = gone->index_number;
    gone->get_ref("test");
    gone->rel_ref("test");   // deleted
    cmMachine* later = machine("later");
    // The deleted machine's number leaves a gap: the three get before, before + 1 and before + 2,
    // and the counter stands at the next free number.
    EXPECT_EQ(first->index_number, before);
    EXPECT_EQ(gone_number, before + 1);
    EXPECT_EQ(later->index_number, before + 2);
    EXPECT_EQ(daemon->MachineNumber, before + 3);
    // The lock is traced under the name of the caller that numbers.
    EXPECT_EQ(sink.count("Attempting to lock MachineNumber lock in cmMachine constructor for write"), 3)
        << sink.text();
    EXPECT_EQ(sink.count("Got MachineNumber lock in cmMachine constructor write lock"), 3);
    EXPECT_EQ(sink.count("Releasing lock on MachineNumber lock in cmMachine constructor"), 3);
    EXPECT_FALSE(sink.contains("MachineNumberLock"));
}

// The thread's pass applies what is queued; with nothing queued it waits
// for the next post and resets the event, so the following wait blocks
// again (a post by the test then delivers its own code).
TEST_F(ServerPathTest, AServerPathPassAppliesTheQueueOrWaitsAndResetsTheEvent) {
    cmMachine* m1 = machine("m1");
    serve(m1, true);   // queues m1 and posts the event
    EXPECT_EQ(daemon->serverpath_pass(), 1);
    EXPECT_EQ(serverPath(), Names{"m1"});
    // Nothing queued: the post of m1 is still there, so the wait returns
    // at once, and the pass resets the event.
    EXPECT_EQ(daemon->serverpath_pass(), 0);
    daemon->update_serverpath_event.post(7);
    EXPECT_EQ(daemon->update_serverpath_event.wait(), 7);   // 0 had the reset been left out
    daemon->update_serverpath_event.reset();

    // A pass that found nothing blocks until a machine is queued.
    cmMachine* m2 = machine("m2", 1.0f);
    std::atomic<int> applied{-1};
    std::thread pass([&] { applied = daemon->serverpath_pass(); });
    // Races with the thread on purpose. If m2 is queued before the pass looks, the pass applies it
    // and returns 1; if the pass is already waiting, the post merely wakes it and it returns 0,
    // leaving m2 for another pass.
    serve(m2, true);
    pass.join();
    if (applied == 0) {
        EXPECT_EQ(daemon->serverpath_pass(), 1);   // it had waited: the batch is next
    }
    EXPECT_EQ(serverPath(), (Names{"m1", "m2"}));
}

// The thread's own body, on a thread that never ends (hence a child
// process): batch after batch is applied as machines are queued.
TEST_F(ServerPathTest, TheServerPathThreadAppliesBatchAfterBatch) {
    // This style runs the child as a fresh execution of the test binary, so the thread starts in a
    // process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto onPathWithin = [this](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // The server path thread may be changing the path meanwhile, so the walk is done under
            // the read lock, which is dropped before yielding to let the thread write.
            LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
            const std::size_t n = serverPath().size();
            LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
            if (n == count) return true;
            std::this_thread::yield();
        }
        return false;
    };
    // Exit codes 1 to 3 tell which wait ran out of time. Leaving through _Exit skips destructors,
    // which must not run while the detached thread still uses the daemon.
    EXPECT_EXIT(
        {
            std::thread(cm::process_update_serverpath_list).detach();
            serve(machine("a"), true);
            if (!onPathWithin(1)) std::_Exit(1);
            serve(machine("b"), true);
            serve(machine("c"), true);
            if (!onPathWithin(3)) std::_Exit(2);
            serve(machines[0], false);
            if (!onPathWithin(2)) std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

using ServerPathDeathTest = ServerPathTest;

// Each fatal statement runs in a child process, so the parent's machine m is still off the path
// when the next one is tried.
TEST_F(ServerPathDeathTest, InconsistentMembershipEndsTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cmMachine* m = machine("m");
    EXPECT_DEATH(
        {
            daemon->enqueue_serverpath(m);
            daemon->enqueue_serverpath(m);
        },
        "Machine m already on server list.");
    EXPECT_DEATH(daemon->dequeue_serverpath(m), "Machine m not found in server list.");
    // A changed priority on a machine that was never put on the path is the contradiction the
    // update must refuse.
    m->new_machprio = 5;
    EXPECT_DEATH(m->do_update_serverpath(), "Invalid state for machine m, not on server list");
}

}  // namespace
