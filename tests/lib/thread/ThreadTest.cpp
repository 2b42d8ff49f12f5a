/*
 * Tests thread start, thread identity, the configuration hold and the control that one thread has
 * at a time. The fixture sends log output to a capturing sink and notes the running thread count
 * as a baseline. Tests start bodies through probe::startOnLibraryThread, which answers the
 * thread's number or a negated error, and wait for a flag or for the count to fall back to the
 * baseline before they read what a body wrote. Bodies capture the test's locals by reference, so
 * those must outlive the threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "ConfigLockProbe.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

const char* const kStart = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
        baseline = Thread::runningThreads();
    }
    void TearDown() override {
        // A thread that is still running may print, so the old default printer goes back after the
        // count has returned to the baseline.
        probe::waitForRunningThreads(baseline);
        Printer::setDefPrinter(old);
    }

    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
    int baseline = 0;
};

struct StartLineCase {
    uint64_t flags;
    bool allocated_line;
};

TEST_F(ThreadTest, StartCountsTheThreadAndLogsItWithThreadFlag) {
    for (const StartLineCase& c : {StartLineCase{D_THREAD, true}, StartLineCase{0, false}}) {
        SCOPED_TRACE(c.flags);
        sink.clear();
        printer.setFlags(c.flags);
        // Keeps the body blocked, so the thread is still counted when the test looks.
        Event release;
        int rc = probe::startOnLibraryThread([&] { release.wait(); }, "counted");
        ASSERT_GE(rc, 0);
        EXPECT_EQ(Thread::runningThreads(), baseline + 1);
        string expected;
        expected.sprintf("%s: Allocated new thread, running thread count = %d\n", kStart, baseline + 1);
        EXPECT_EQ(sink.count(expected.data()), c.allocated_line ? 1 : 0);
        // The line above counts one exact text; this one counts all lines, so a start with the
        // flag off must print nothing.
        EXPECT_EQ(sink.lines().size(), c.allocated_line ? 1u : 0u);
        release.post(0);
        probe::waitForRunningThreads(baseline);
    }
}

TEST_F(ThreadTest, FailedStartAnswersNegatedErrorAndLogsTheReason) {
    ThreadAttrs impossible;
    impossible.stack_size = size_t(1) << 52;   // no address space holds this stack
    bool ran = false;
    int rc = probe::startOnLibraryThread([&] { ran = true; }, "too big", Thread::START_DEFAULT, impossible);
    ASSERT_LT(rc, 0);
    EXPECT_EQ(Thread::runningThreads(), baseline);
    string expected;
    // The count in the message is the bare baseline: a failed start must not leave itself counted.
    expected.sprintf("%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", kStart, baseline,
                     std::strerror(-rc));
    EXPECT_EQ(sink.count(expected.data()), 1);
    probe::waitForRunningThreads(baseline);
    EXPECT_FALSE(ran);
}

TEST_F(ThreadTest, EveryThreadKnowsItself) {
    Thread* main_thread = Thread::getThread();
    ASSERT_NE(main_thread, nullptr);
    EXPECT_EQ(Thread::getThread(), main_thread);   // made once per thread
    EXPECT_EQ(main_thread->number(), 0);
    EXPECT_EQ(main_thread->remoteMachine(), nullptr);

    Thread* seen = nullptr;
    string name;
    int number = -1;
    bool stable = false;
    probe::Flag done;
    int rc = probe::startOnLibraryThread(
        [&] {
            seen = Thread::getThread();
            stable = Thread::getThread() == seen;
            name = seen->name();
            number = seen->number();
            done.set();
        },
        "negotiateThread");
    ASSERT_GE(rc, 0);
    ASSERT_TRUE(done.waitSet());
    EXPECT_NE(seen, main_thread);
    EXPECT_TRUE(stable);
    EXPECT_STREQ(name.data(), "negotiateThread");
    EXPECT_EQ(number, rc);

    // The remote machine is per thread: setting it here leaves others alone.
    auto* machine = reinterpret_cast<Machine*>(&rc);
    // The pointer is just a distinct non-null value made from the address of rc; the test compares
    // it and does not look through it.
    main_thread->setRemoteMachine(machine);
    // Starts out non-null, so the nullptr expected below must have come from the other thread.
    Machine* other = machine;
    rc = probe::startOnLibraryThread([&] { other = Thread::getThread()->remoteMachine(); done.set(); }, "other");
    ASSERT_GE(rc, 0);
    probe::waitForRunningThreads(baseline);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(Thread::getThread()->remoteMachine(), machine);
    main_thread->setRemoteMachine(nullptr);
}

struct HoldCase {
    const char* what;
    int kind;
    int extra_holds;     // shared holds the body takes and leaves behind
    int holds_in_body;   // what the body sees before its own holds
};

TEST_F(ThreadTest, StartedThreadsHoldTheConfigurationLockWhileTheyRun) {
    probe::ScopedConfigLock installed;
    SemaphoreConfig& lock = probe::configLock();
    const HoldCase cases[] = {
        {"default start", Thread::START_DEFAULT, 0, 1},
        {"body takes the lock itself", Thread::START_WITHOUT_CONFIG_HOLD, 0, 0},
        {"body leaves holds behind", Thread::START_DEFAULT, 2, 1},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        int holds = -1;
        int readers = -1;
        int rc = probe::startOnLibraryThread(
            [&] {
                holds = lock.readHolds();
                readers = lock.readerCount();
                // These holds are not given back here: in the third case the thread ends with 1 +
                // 2 = 3 of them, and the reader count must still drop to 0.
                for (int i = 0; i < c.extra_holds; ++i) lock.pr();
            },
            c.what, c.kind);
        ASSERT_GE(rc, 0);
        probe::waitForRunningThreads(baseline);
        EXPECT_EQ(holds, c.holds_in_body);
        // The body's thread is the sole reader, so the lock's total equals that thread's own
        // holds.
        EXPECT_EQ(readers, c.holds_in_body);
        // Everything is given back when the thread ends: a writer gets in.
        EXPECT_EQ(lock.readerCount(), 0);
        EXPECT_STREQ(lock.state().data(), "Unlocked (value = 1)");
    }
}

TEST_F(ThreadTest, OneControlledThreadAtATime) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    for (int t = 0; t < kThreads; ++t) {
        int rc = probe::startOnLibraryThread(
            [&] {
                for (int r = 0; r < kRounds; ++r) {
                    Thread::gainControl();
                    Thread::gainControl();   // already held: returns at once
                    // inside is 0 while no thread is between the two atomic steps, so any other
                    // answer means that two threads had control together.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    // Yielding while control is held gives the other threads a chance to run,
                    // which would make an overlap show.
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    Thread::loseControl();
                }
            },
            "controlled");
        ASSERT_GE(rc, 0);
    }
    probe::waitForRunningThreads(baseline);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(Thread::hasControl());
}

TEST_F(ThreadTest, ControlIsGivenUpByAThreadThatEnds) {
    bool had = false;
    int rc = probe::startOnLibraryThread(
        [&] {
            Thread::gainControl();
            had = Thread::hasControl();
        },
        "ends controlled");
    ASSERT_GE(rc, 0);
    // Once the count is back the thread has ended, so had is written and control must be free
    // again.
    probe::waitForRunningThreads(baseline);
    EXPECT_TRUE(had);
    Thread::gainControl();   // would wait for ever if the control were kept
    EXPECT_TRUE(Thread::hasControl());
    Thread::loseControl();
    EXPECT_FALSE(Thread::hasControl());
}

TEST(ThreadSignalTest, IgnoredSignalDoesNotEndTheProcess) {
    // The default action of SIGPIPE ends the process, so coming back from raise at all shows that
    // the signal is ignored.
    ASSERT_EQ(Thread::ignore_signal(SIGPIPE), 0);
    EXPECT_EQ(raise(SIGPIPE), 0);
}

}  // namespace
