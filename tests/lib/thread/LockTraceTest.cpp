/*
 * Checks that each traced lock call writes the expected log lines, leaves the expected history
 * records and counts the calling thread's holds, under different printer flags. A fixture installs
 * its own printer with a capturing sink and empties the shared history, so a test can compare
 * exact output. One table drives the line and history checks; the later tests keep a list of what
 * should be held and compare it with the reported count and names after each release. Printer
 * flags, the name-keeping switch and the installed configuration lock outlive a single call, so
 * tests set them before the calls they govern and put the latter two back at the end. The last
 * test runs lock orders that must end the process, each in a child process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "thread/BlockingWait.h"
#include "thread/ConfigLock.h"
#include "thread/LockHistory.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"
#include "util/Printer.h"

namespace {

// Handed to the lock calls in place of the values LOCK_TRACE would supply. The expected lines, and
// the pattern of the lock-order test, spell out this signature and the number 42 literally, so a
// change here means changing those strings too.
const char* const FN = "void Sample::run()";
const int LINE = 42;
// Only the address matters: the tests never read through it, and it shows up as 0x1234 in the
// expected lines and history names.
void* const GROUP = reinterpret_cast<void*>(0x1234);

using LockCall = std::function<void(Semaphore*)>;

// One logged lock operation, its release, and everything it must write and
// record. `before` puts the lock into the state the operation starts from
// (a held promotable read for a promotion, a held write for a demotion).
struct FormCase {
    const char* label;
    // Must be true for a row whose calls come from CONFIG_CALL, because those cast the pointer
    // down to SemaphoreConfig and the cast is only valid if the object really is one.
    bool configLock;
    LockCall before;
    LockCall take;
    LockCall release;
    // Compared as a whole, so order and number count. The demotion row has just two lines, as it
    // has no acquired line, yet it still expects three history records.
    std::vector<std::string> lines;   // attempt, acquired (if any), release
    // State of the first history record: LOCK_REQUEST for a fresh take, LOCK_REQ_XMOTE where a
    // lock already held is promoted or demoted.
    LockState request;
    // Expected in both the request and the hold record; the release record is compared with
    // releaseAccess instead.
    int access;
    int releaseAccess;
    const char* historyName;
};

// The parameter name l is part of the macro's contract: each use names it among its own arguments.
// FN and LINE are at namespace scope, so the lambda needs no capture, and they always go last.
#define CALL(op, ...) [](Semaphore* l) { op(__VA_ARGS__, FN, LINE); }
#define CONFIG_CALL(op) [](Semaphore* l) { op(static_cast<SemaphoreConfig*>(l), FN, LINE); }

// A callable that does nothing, so the test can call before on every row without a check; calling
// an empty std::function would throw.
const LockCall none = [](Semaphore*) {};

// The numbers in the lines follow one lock through a row: a fresh semaphore has value 1, and a
// take brings it to 0. Promotion and demotion start at 0 because before already holds the lock.
// Releases of the plain forms print value 0, since the line is written while the lock is still
// held; only the configuration rows print 1 there.
std::vector<FormCase> formCases() {
    return {
        {"named write", false, none, CALL(lockNamedWrite, l, "listening_count"),
         CALL(unlockNamed, l, "listening_count"),
         {"LOCK: (void Sample::run(), 42) Attempting to lock listening_count for write.  Current "
          "state is Unlocked (value = 1), 0 shared locks\n",
          "void Sample::run(), 42 : Got listening_count write lock.  state = Locked Exclusive "
          "(value = 0), 0 shared locks\n",
          "LOCK: (void Sample::run(), 42) Releasing lock on listening_count.  state = Locked "
          "Exclusive (value = 0), 0 shared locks\n"},
         LOCK_REQUEST, 1, 2, "listening_count"},
        {"named read, timer release code", false, none,
         CALL(lockNamedRead, l, "interval timer synch"),
         [](Semaphore* l) {
             // Passes the access code explicitly instead of leaving it to the default, which is
             // why this row expects 18 in its release record where the others expect 2.
             unlockNamed(l, "interval timer synch", FN, LINE, LOCK_ACCESS_TIMER_RELEASE);
         },
         {"LOCK: (void Sample::run(), 42) Attempting to lock interval timer synch for read.  "
          "Current state is Unlocked (value = 1), 0 shared locks\n",
          "void Sample::run(), 42 : Got interval timer synch read lock.  state = Shared Lock "
          "(value = 0), 1 shared locks\n",
          "LOCK: (void Sample::run(), 42) Releasing lock on interval timer synch.  state = Shared "
          "Lock (value = 0), 1 shared locks\n"},
         LOCK_REQUEST, 0, 18, "interval timer synch"},
        {"step write", false, none, CALL(lockStepWrite, l, "h.1.0"), CALL(unlockStep, l, "h.1.0"),
         {"void Sample::run()-42: Attempting to lock Step h.1.0 for write, value = 1\n",
          "void Sample::run(): Got Step write lock, value = 0\n",
          "void Sample::run()-42: Releasing lock on Step h.1.0 , value = 0\n"},
         LOCK_REQUEST, 1, 2, "Lock for Step h.1.0"},
        {"step read", false, none, CALL(lockStepRead, l, "h.1.0"), CALL(unlockStep, l, "h.1.0"),
         {"void Sample::run()-42: Attempting to lock Step h.1.0 for read, value = 1\n",
          "void Sample::run(): Got Step read lock, value = 0\n",
          "void Sample::run()-42: Releasing lock on Step h.1.0 , value = 0\n"},
         LOCK_REQUEST, 0, 2, "Lock for Step h.1.0"},
        {"step read to promote", false, none, CALL(lockStepReadToPromote, l, "h.1.0"),
         CALL(unlockStep, l, "h.1.0"),
         {"void Sample::run()-42: Attempting to lock Step h.1.0 for read_to_promote, value = 1\n",
          "void Sample::run(): Got promotable Step read lock, value = 0\n",
          "void Sample::run()-42: Releasing lock on Step h.1.0 , value = 0\n"},
         LOCK_REQUEST, 0x20, 2, "Lock for Step h.1.0"},
        {"step promote", false, [](Semaphore* l) { l->pr_promote(); },
         CALL(lockStepPromote, l, "h.1.0"), CALL(unlockStep, l, "h.1.0"),
         {"void Sample::run()-42: Attempting to promote lock on Step h.1.0 to write, value = 0\n",
          "void Sample::run(): Promoted to Step write lock, value = 0\n",
          "void Sample::run()-42: Releasing lock on Step h.1.0 , value = 0\n"},
         LOCK_REQ_XMOTE, 0x21, 2, "Lock for Step h.1.0"},
        {"step demote", false, [](Semaphore* l) { l->p(); }, CALL(lockStepDemote, l, "h.1.0"),
         CALL(unlockStep, l, "h.1.0"),
         {"void Sample::run()-42: Demoting lock on Step h.1.0 to read, value = 0\n",
          "void Sample::run()-42: Releasing lock on Step h.1.0 , value = 0\n"},
         LOCK_REQ_XMOTE, 0x20, 2, "Lock for Step h.1.0"},
        {"step write to demote", false, none, CALL(lockStepWriteToDemote, l, "h.1.0"),
         CALL(unlockStep, l, "h.1.0"),
         {"void Sample::run()-42: Attempting to lock Step h.1.0 for write_to_demote, value = 1\n",
          "void Sample::run(): Got demotable step write lock, value = 0\n",
          "void Sample::run()-42: Releasing lock on Step h.1.0 , value = 0\n"},
         LOCK_REQUEST, 0x21, 2, "Lock for Step h.1.0"},
        {"job read", false, none, CALL(lockJobRead, l, "h.1"), CALL(unlockJob, l, "h.1"),
         {"void Sample::run(): Attempting to lock Job h.1 for read, value = 1\n",
          "void Sample::run(): Got Job read lock, value = 0\n",
          "void Sample::run(): Releasing lock on Job h.1 , value = 0\n"},
         LOCK_REQUEST, 0, 2, "Lock for Job h.1"},
        {"job step list read", false, none, CALL(lockJobStepListRead, l, "h.1"),
         CALL(unlockJobStepList, l, "h.1"),
         {"void Sample::run(): Attempting to lock Step list lock on Job h.1 for read, value = 1\n",
          "void Sample::run(): Got Job's Step list read lock, value = 0\n",
          "void Sample::run(): Releasing Step list lock on Job h.1 , value = 0\n"},
         LOCK_REQUEST, 0, 2, "Lock Step list lock for Job h.1"},
        {"job step list write", false, none, CALL(lockJobStepListWrite, l, "h.1"),
         CALL(unlockJobStepList, l, "h.1"),
         {"void Sample::run(): Attempting to lock Step list lock on Job h.1 for write, value = 1\n",
          "void Sample::run(): Got Job's Step list write lock, value = 0\n",
          "void Sample::run(): Releasing Step list lock on Job h.1 , value = 0\n"},
         LOCK_REQUEST, 1, 2, "Lock Step list lock for Job h.1"},
        {"reservation write", false, none, CALL(lockReservationWrite, l, "r.7"),
         CALL(unlockReservation, l, "r.7"),
         {"RES: void Sample::run(): Attempting to lock Reservation r.7 for write, value = 1\n",
          "RES: void Sample::run(): Got Reservation write lock, value = 0\n",
          "RES: void Sample::run(): Releasing lock on Reservation r.7 , value = 0\n"},
         LOCK_REQUEST, 1, 2, "Lock for Reservation r.7"},
        {"reservation read", false, none, CALL(lockReservationRead, l, "r.7"),
         CALL(unlockReservation, l, "r.7"),
         {"RES: void Sample::run(): Attempting to lock Reservation r.7 for read, value = 1\n",
          "RES: void Sample::run(): Got Reservation read lock, value = 0\n",
          "RES: void Sample::run(): Releasing lock on Reservation r.7 , value = 0\n"},
         LOCK_REQUEST, 0, 2, "Lock for Reservation r.7"},
        {"fair-share table write", false, none, CALL(lockFairShareTableWrite, l, "fs"),
         CALL(unlockFairShareTable, l, "fs"),
         {"FAIRSHARE: void Sample::run(): Attempting to lock FairShareHashtable fs for write, "
          "value = 1\n",
          "FAIRSHARE: void Sample::run(): Got FairShareHashtable write lock, value = 0\n",
          "FAIRSHARE: void Sample::run(): Releasing lock on FairShareHashtable fs , value = 0\n"},
         LOCK_REQUEST, 1, 2, "Lock for FairShareHashtable fs"},
        {"fair-share table read", false, none, CALL(lockFairShareTableRead, l, "fs"),
         CALL(unlockFairShareTable, l, "fs"),
         {"FAIRSHARE: void Sample::run(): Attempting to lock FairShareHashtable fs for read, "
          "value = 1\n",
          "FAIRSHARE: void Sample::run(): Got FairShareHashtable read lock, value = 0\n",
          "FAIRSHARE: void Sample::run(): Releasing lock on FairShareHashtable fs , value = 0\n"},
         LOCK_REQUEST, 0, 2, "Lock for FairShareHashtable fs"},
        {"fair-share record write", false, none, CALL(lockFairShareDataWrite, l, "USER_ann"),
         CALL(unlockFairShareData, l, "USER_ann"),
         {"FAIRSHARE: void Sample::run(): Attempting to lock FairShareData USER_ann for write, "
          "value = 1\n",
          "FAIRSHARE: void Sample::run(): Got FairShareData write lock, value = 0\n",
          "FAIRSHARE: void Sample::run(): Releasing lock on FairShareData USER_ann , value = 0\n"},
         LOCK_REQUEST, 1, 2, "Lock for FairShareData USER_ann"},
        {"machine write", false, none, CALL(lockMachineWrite, l, "n01"),
         CALL(unlockMachine, l, "n01"),
         {"void Sample::run(): Requesting lock for machine n01.\n",
          "void Sample::run(): Acquired lock for machine n01.\n",
          "void Sample::run(): Released lock for machine n01.\n"},
         LOCK_REQUEST, 1, 2, "lock for machine n01"},
        {"machine read", false, none, CALL(lockMachineRead, l, "n01"),
         CALL(unlockMachine, l, "n01"),
         {"void Sample::run(): Requesting shared lock for machine n01.\n",
          "void Sample::run(): Acquired shared lock for machine n01.\n",
          "void Sample::run(): Released lock for machine n01.\n"},
         LOCK_REQUEST, 0, 2, "lock for machine n01"},
        {"machine group write", false, none, CALL(lockMachineGroupWrite, l, GROUP),
         CALL(unlockMachineGroup, l, GROUP),
         {"void Sample::run(): Requesting lock for machine group 0x1234.\n",
          "void Sample::run(): Acquired lock for machine group 0x1234.\n",
          "void Sample::run(): Released lock for machine group 0x1234.\n"},
         LOCK_REQUEST, 1, 2, "lock for machine group 0x1234"},
        {"machine group read", false, none, CALL(lockMachineGroupRead, l, GROUP),
         CALL(unlockMachineGroup, l, GROUP),
         {"void Sample::run(): Requesting shared lock for machine group 0x1234.\n",
          "void Sample::run(): Acquired shared lock for machine group 0x1234.\n",
          "void Sample::run(): Released lock for machine group 0x1234.\n"},
         LOCK_REQUEST, 0, 2, "lock for machine group 0x1234"},
        // The configuration form writes its release line after the release.
        {"configuration read", true, none, CONFIG_CALL(lockConfigurationRead),
         CONFIG_CALL(unlockConfiguration),
         {"LOCK: void Sample::run(): Attempting to lock Configuration for read, (Current state is "
          "Unlocked (value = 1))\n",
          "void Sample::run(): Got Configuration read lock, (Current state is Shared Lock "
          "(value = 0), shared locks = 1)\n",
          "LOCK: void Sample::run(): Unlocked Configuration, (Current state is Unlocked (value = "
          "1), remaining shared locks = 0)\n"},
         LOCK_REQUEST, 0, 2, "Configuration Lock"},
        {"configuration write", true, none, CONFIG_CALL(lockConfigurationWrite),
         CONFIG_CALL(unlockConfiguration),
         {"LOCK: void Sample::run(): Attempting to lock Configuration for write, (Current state is "
          "Unlocked (value = 1))\n",
          "void Sample::run(): Got Configuration write lock, (Current state is Locked Exclusive "
          "(value = 0))\n",
          "LOCK: void Sample::run(): Unlocked Configuration, (Current state is Unlocked (value = "
          "1), remaining shared locks = 0)\n"},
         LOCK_REQUEST, 1, 2, "Configuration Lock"},
    };
}

// Gives each test a private printer and sink. The lock calls take no printer argument, so they are
// observed by making this printer the default one for the length of the test.
class LockTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer.openLog("/dev/null", 0, false);   // keep the lines off standard error
        printer.setSink(&sink);
        // The previous default is kept so TearDown can put it back.
        old = Printer::setDefPrinter(&printer);
        // The history is shared by the whole process, so records of an earlier test would
        // otherwise be counted in this one.
        LockHistory::clear();
    }
    // Must happen before the fixture is destroyed: the default printer would otherwise point at a
    // member that no longer exists.
    void TearDown() override { Printer::setDefPrinter(old); }

    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
};

struct Expected {
    LockState state;
    int access;
};

// Compares the whole history with the three records one take and release must leave, in the order
// request, hold, release. For the promotion row these are LOCK_REQ_XMOTE with 0x21, LOCK_HOLD with
// 0x21 and LOCK_RELEASE with 2. The history has to be cleared before the take, or the count is
// off.
void checkHistory(const FormCase& c, const Semaphore& lock) {
    const Expected expected[] = {{c.request, c.access}, {LOCK_HOLD, c.access},
                                 {LOCK_RELEASE, c.releaseAccess}};
    std::vector<LOCK_RECORD> got = LockHistory::records();
    // Fatal on purpose, as the loop and the last check index three records. In a helper it only
    // leaves the helper; the calling test goes on with its next combination.
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].state, expected[i].state) << i;
        EXPECT_EQ(got[i].type, expected[i].access) << i;
        EXPECT_EQ(got[i].lockid, lock.lockId());
        EXPECT_STREQ(got[i].func_name.data(), FN);
        EXPECT_EQ(got[i].line_no, LINE);
        EXPECT_STREQ(got[i].desc.data(), c.historyName);
    }
    // Every form records the release while it still holds the lock.
    EXPECT_EQ(got[2].unlocked, 0);
}

// Runs each row under the four combinations of the two categories, which shows that lines and
// history are switched independently: lines alone must leave no record, and history alone must
// write no line.
TEST_F(LockTraceTest, EveryFormWritesItsLinesAndHistory) {
    const uint64_t settings[] = {D_LOCKING | D_LOCK_HISTORY, D_LOCKING, D_LOCK_HISTORY, 0};
    for (const FormCase& c : formCases()) {
        for (uint64_t flags : settings) {
            SCOPED_TRACE(::testing::Message() << c.label << ", flags 0x" << std::hex << flags);
            // Both locks are new in each round, so the value starts at 1 as the expected lines
            // say, whatever happened in the round before.
            SemaphoreConfig config;
            Semaphore plain(1, 0, Semaphore::SEM_DEFAULT);
            Semaphore* lock = c.configLock ? &config : &plain;
            sink.clear();
            LockHistory::clear();

            // Works directly on the semaphore, and before this round's flags are set, so the
            // expected lines and records begin with the form's own take.
            c.before(lock);
            printer.setFlags(flags);
            c.take(lock);
            c.release(lock);
            printer.setFlags(0);

            // One release must undo before and take together. In the promotion row, pr_promote and
            // the promotion amount to a single hold, so the value is back at 1 and no reader is
            // left.
            EXPECT_EQ(lock->value(), 1);
            EXPECT_EQ(lock->readerCount(), 0);
            if (flags & D_LOCKING)
                EXPECT_EQ(sink.lines(), c.lines);
            else
                EXPECT_TRUE(sink.lines().empty());
            if (flags & D_LOCK_HISTORY)
                checkHistory(c, *lock);
            else
                EXPECT_TRUE(LockHistory::records().empty());
        }
    }
}

// A call on a null step or job writes one line and records nothing. The configuration forms accept
// a null lock and do neither, even with both categories on.
TEST_F(LockTraceTest, NullObjectsAndMissingConfigurationLock) {
    struct Case {
        NullLockOp op;
        const char* line;
    } cases[] = {
        {NULL_STEP_WRITE, "void Sample::run(): Attempt to lock null Step exclusive at line 42\n"},
        {NULL_STEP_READ, "void Sample::run(): Attempt to lock null Step shared at line 42\n"},
        {NULL_STEP_RELEASE, "void Sample::run(): Attempt to release lock on null Step at line 42\n"},
        {NULL_JOB_READ, "void Sample::run(): Attempt to lock null Job shared at line 42\n"},
        {NULL_JOB_STEP_LIST_READ,
         "void Sample::run(): Attempt to lock null Job's Step list shared at line 42\n"},
    };
    for (const Case& c : cases) {
        sink.clear();
        printer.setFlags(D_LOCKING | D_LOCK_HISTORY);
        traceNullLock(c.op, FN, LINE);
        EXPECT_EQ(sink.lines(), std::vector<std::string>{c.line});
        sink.clear();
        // With history alone switched on, the null calls must stay silent: their line belongs to
        // D_LOCKING.
        printer.setFlags(D_LOCK_HISTORY);
        traceNullLock(c.op, FN, LINE);
        EXPECT_TRUE(sink.lines().empty());
    }

    sink.clear();
    printer.setFlags(D_LOCKING | D_LOCK_HISTORY);
    lockConfigurationRead(nullptr, FN, LINE);
    lockConfigurationWrite(nullptr, FN, LINE);
    unlockConfiguration(nullptr, FN, LINE);
    EXPECT_TRUE(sink.lines().empty());
    // The history was last cleared in SetUp, so this covers the null step and job calls in the
    // loop as well as the three configuration calls.
    EXPECT_TRUE(LockHistory::records().empty());
}

// With both categories off not even the history name is built: building it
// would read through this invalid pointer.
TEST_F(LockTraceTest, NothingIsFormattedWhenOff) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    const char* invalid = reinterpret_cast<const char*>(0x8);
    printer.setFlags(0);
    // Kept names are a third reason to build a name, besides the two categories, so they have to
    // be off too or the invalid pointer would be read.
    keepHeldLockNames(false);   // a debug build keeps them for its long-wait report
    lockStepWrite(&lock, invalid, FN, LINE);
    unlockStep(&lock, invalid, FN, LINE);
    lockMachineRead(&lock, invalid, FN, LINE);
    unlockMachine(&lock, invalid, FN, LINE);
    EXPECT_TRUE(sink.lines().empty());
    EXPECT_TRUE(LockHistory::records().empty());
#ifndef NDEBUG
    // The switch is not part of the fixture, so it is set back by hand for the tests that follow.
    keepHeldLockNames(true);
#endif
}

// Whatever the lock categories say, each form's take counts a hold of the
// calling thread and its release ends it, innermost last; the names come
// with them whenever they are kept. The forms write nothing with the
// categories off, but the rule of blocking waits still reads the holds.
TEST_F(LockTraceTest, HoldsAreCountedWithTheCategoriesOnAndOff) {
    struct Case {
        const char* what;
        uint64_t flags;
        bool keepNames;
        // Built from the parts that are known. When names are not kept, the step and the machine
        // still give their fixed text with an empty id, while the named lock has no fixed text and
        // drops out without a separator; the count is 3 all the same.
        const char* names;   // of the three holds, innermost last
    };
    const Case cases[] = {
        {"categories off, names kept", 0, true, "serverpath, Lock for Step s.1.0, lock for machine m07"},
        {"categories off, names not kept", 0, false, "Lock for Step , lock for machine "},
        {"lines on", D_LOCKING, false, "serverpath, Lock for Step s.1.0, lock for machine m07"},
        {"history on", D_LOCK_HISTORY, false, "serverpath, Lock for Step s.1.0, lock for machine m07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Semaphore path(1, 0), step(1, 0), machine(1, 0);
        printer.setFlags(c.flags);
        keepHeldLockNames(c.keepNames);
        lockNamedRead(&path, "serverpath", FN, LINE);
        lockStepWrite(&step, "s.1.0", FN, LINE);
        lockMachineRead(&machine, "m07", FN, LINE);
        EXPECT_EQ(heldNamedLockCount(), 3);
        EXPECT_EQ(std::string(heldNamedLockNames().data()), c.names);
        // The releases go on under the same flags as the takes. The count falls to 2 and then to
        // 0, so each release ends exactly one hold, with or without names.
        unlockMachine(&machine, "m07", FN, LINE);
        EXPECT_EQ(heldNamedLockCount(), 2);
        unlockStep(&step, "s.1.0", FN, LINE);
        unlockNamed(&path, "serverpath", FN, LINE);
        EXPECT_EQ(heldNamedLockCount(), 0);
        for (const Semaphore* l : {&path, &step, &machine}) EXPECT_EQ(l->value(), 1);
        printer.setFlags(0);
    }
#ifdef NDEBUG
    // Back to the setting of the build: names off in a release build, on in a debug build.
    keepHeldLockNames(false);
#else
    keepHeldLockNames(true);
#endif
}

// Holds end in whatever order the locks are released: innermost first, in
// the order they were taken, from the middle, with a lock taken among the
// released ones, a lock held twice. After each step the thread holds exactly the locks taken
// and not released, named in the order they were taken.
TEST_F(LockTraceTest, HoldsEndInAnyOrderOfRelease) {
    struct Step {
        bool take;
        int machine;   // index into the machines below
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;   // after taking the path and machines 0 to 3
    };
    // Each row must release only what is held at that point, and everything by its end. The row
    // with a lock held twice starts from 0 1 2 3, grows to 0 1 2 3 0 4, and its first release of 0
    // leaves 0 1 2 3 4, the second 1 2 3 4. The older hold of machine 0 therefore keeps its place
    // until the second release.
    const Case cases[] = {
        {"innermost first", {{false, 3}, {false, 2}, {false, 1}, {false, 0}}},
        {"in the order taken", {{false, 0}, {false, 1}, {false, 2}, {false, 3}}},
        {"from the middle", {{false, 1}, {false, 2}, {false, 3}, {false, 0}}},
        {"a take among released holds", {{false, 0}, {false, 1}, {true, 4}, {false, 3}, {false, 2}, {false, 4}}},
        // A machine held shared twice: each release ends its innermost hold.
        {"a lock held twice", {{true, 0}, {true, 4}, {false, 0}, {false, 0}, {false, 4}, {false, 2}, {false, 1},
                               {false, 3}}},
    };
    const char* const names[] = {"m0", "m1", "m2", "m3", "m4"};
    // The comparison below is by name, and no category is switched on here that would supply the
    // names.
    keepHeldLockNames(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Semaphore path(1, 0);
        // A deque builds the semaphores in place and does not move them when it grows at the end,
        // so the addresses given to the lock calls stay valid.
        std::deque<Semaphore> machines;
        for (int i = 0; i < 5; ++i) machines.emplace_back(1, 0);
        // The test's own model of the thread's machine holds. The path lock is left out of it; it
        // is the outermost hold for the whole case and is added separately to the expected name
        // and count.
        std::vector<int> held;   // machine indexes in the order taken
        lockNamedRead(&path, "serverpath", FN, LINE);
        auto take = [&](int m) {
            lockMachineRead(&machines[static_cast<size_t>(m)], names[m], FN, LINE);
            held.push_back(m);
        };
        for (int m = 0; m < 4; ++m) take(m);
        for (const Step& step : c.steps) {
            if (step.take) {
                take(step.machine);
            } else {
                unlockMachine(&machines[static_cast<size_t>(step.machine)], names[step.machine], FN, LINE);
                // Erases the last occurrence, which is the innermost hold. The reverse search ends
                // on it, and base() points one element further on, hence the minus one. With 0 1 2
                // 3 0 4 and machine 0, the search stops at index 4, base() is index 5, and index 4
                // goes. A machine that is not in the list would step before the beginning.
                held.erase(std::find(held.rbegin(), held.rend(), step.machine).base() - 1);
            }
            std::string want = "serverpath";
            for (int m : held) want += std::string(", lock for machine ") + names[m];
            // The extra one is the path lock, which is still held.
            EXPECT_EQ(heldNamedLockCount(), static_cast<int>(held.size()) + 1);
            EXPECT_EQ(std::string(heldNamedLockNames().data()), want);
        }
        unlockNamed(&path, "serverpath", FN, LINE);
        EXPECT_EQ(heldNamedLockCount(), 0);
        EXPECT_EQ(std::string(heldNamedLockNames().data()), "");
    }
#ifdef NDEBUG
    keepHeldLockNames(false);
#endif
}

// The machines 0 to n - 1 from the middle up, then the lower half.
std::vector<int> middleFirst(int n) {
    // For n = 5 this gives 2 3 4 0 1; for 100 it gives 50 to 99 and then 0 to 49. Each index
    // appears exactly once, as a release order needs.
    std::vector<int> order;
    for (int m = n / 2; m < n; ++m) order.push_back(m);
    for (int m = 0; m < n / 2; ++m) order.push_back(m);
    return order;
}

// A blocking wait gives the thread's configuration hold up exactly when the
// thread holds no other lock. Machines taken for write and released in each
// order, traced and not, a few and more than the list first has room for:
// after each release the thread holds the machines not yet released, named
// in taking order, and a wait keeps the hold until the last is released (a
// hold lost with another's release would let the wait give it up under a
// machine; one left behind would keep it for ever).
TEST_F(LockTraceTest, ABlockingWaitSeesTheHoldsNotYetReleasedInEveryOrderOfRelease) {
    struct Case {
        const char* what;
        int machines;                // taken in the order 0, 1, ...
        // Has to name each machine from 0 to machines - 1 exactly once: the loop erases each one
        // from the held list, and the checks after it expect every lock to be free.
        std::vector<int> releases;
    };
    const Case cases[] = {
        {"oldest first", 4, {0, 1, 2, 3}},
        {"newest first", 4, {3, 2, 1, 0}},
        {"middle first", 4, {1, 2, 0, 3}},
        {"middle, then oldest", 4, {2, 0, 3, 1}},
        {"a wide step, middle first", 100, middleFirst(100)},
    };
    SemaphoreConfig config;
    SemaphoreConfig* const installed = config_lock();
    // Makes the local lock the process's configuration lock, so that the hold given up by the wait
    // is the one whose readHolds is checked here.
    set_config_lock(&config);
    config.pr();   // as a library thread holds it while it runs
    keepHeldLockNames(true);
    for (uint64_t flags : {uint64_t(0), uint64_t(D_LOCKING)})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (flags ? ", traced" : ", untraced"));
            printer.setFlags(flags);
            // Locks are taken on earlier elements while later ones are still being added, so the
            // container must not move its elements as it grows.
            std::deque<Semaphore> machines;
            std::vector<std::string> names;
            std::vector<int> held;
            for (int m = 0; m < c.machines; ++m) {
                machines.emplace_back(1, 0);
                names.push_back("m" + std::to_string(m));
                lockMachineWrite(&machines.back(), names.back().c_str(), FN, LINE);
                held.push_back(m);
            }
            // In the row with releases 1, 2, 0, 3 the held list goes from 0 2 3 to 0 3 to 3 to
            // nothing. The waits after the first three releases must drop nothing, and the one
            // after machine 3 must drop the single configuration hold.
            for (int m : c.releases) {
                const std::string& name = names[static_cast<size_t>(m)];
                unlockMachine(&machines[static_cast<size_t>(m)], name.c_str(), FN, LINE);
                held.erase(std::find(held.begin(), held.end(), m));
                std::string want;
                for (int h : held)
                    want += (want.empty() ? "" : ", ") + ("lock for machine " + names[static_cast<size_t>(h)]);
                EXPECT_EQ(heldNamedLockCount(), static_cast<int>(held.size())) << "after releasing " << name;
                EXPECT_EQ(std::string(heldNamedLockNames().data()), want) << "after releasing " << name;
                // Lives to the end of the loop body, so both checks below see the state during the
                // wait. Its end restores the hold before the next release, and before the check
                // after the loop.
                BlockingWait wait("lock trace test");
                EXPECT_EQ(wait.dropped(), held.empty() ? 1 : 0) << "after releasing " << name;
                EXPECT_EQ(config.readHolds(), held.empty() ? 0 : 1);
            }
            EXPECT_EQ(config.readHolds(), 1) << "the wait takes its hold back";
            for (const Semaphore& m : machines) EXPECT_EQ(m.value(), 1);
            printer.setFlags(0);
        }
    // Ends the shared hold taken with pr() above. The previous lock is then installed again before
    // the local one goes out of scope, so no pointer to it is left behind.
    config.v();
    set_config_lock(installed);
#ifdef NDEBUG
    keepHeldLockNames(false);
#endif
}

// The configuration lock is taken and released through its own operations,
// which count the thread's shared holds (those a blocking wait gives up),
// traced or not.
TEST_F(LockTraceTest, TheConfigurationFormCountsTheThreadsSharedHolds) {
    // The same thread takes the lock shared twice, and each release must lower its count by one:
    // 2, 1, 0. The count is asked of the lock object itself, which is not installed as the
    // process's configuration lock here.
    for (uint64_t flags : {uint64_t(0), uint64_t(D_LOCKING)}) {
        SCOPED_TRACE(flags ? "traced" : "untraced");
        SemaphoreConfig config;
        printer.setFlags(flags);
        lockConfigurationRead(&config, FN, LINE);
        lockConfigurationRead(&config, FN, LINE);
        EXPECT_EQ(config.readHolds(), 2);
        unlockConfiguration(&config, FN, LINE);
        EXPECT_EQ(config.readHolds(), 1);
        unlockConfiguration(&config, FN, LINE);
        EXPECT_EQ(config.readHolds(), 0);
        // Shows that the semaphore is really free again, beyond the thread's own count being back
        // at zero.
        EXPECT_EQ(config.value(), 1);
        printer.setFlags(0);
    }
}

// The macro passes the enclosing function's signature and the line.
TEST_F(LockTraceTest, MacroPassesSignatureAndLine) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    printer.setFlags(D_LOCK_HISTORY);
    // Holds the line number of the statement directly below, so nothing may be put between the
    // two.
    const int line = __LINE__ + 1;
    LOCK_TRACE(lockStepWrite, &lock, "h.2.0");
    LOCK_TRACE(unlockStep, &lock, "h.2.0");
    std::vector<LOCK_RECORD> got = LockHistory::records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].line_no, line);
    // A substring is enough and avoids depending on how a compiler writes signatures: gtest makes
    // the test's name part of the class whose member function contains this code.
    EXPECT_NE(std::string(got[0].func_name.data()).find("MacroPassesSignatureAndLine"),
              std::string::npos);
}

// Long names are cut to the 128 bytes a history name may take.
TEST_F(LockTraceTest, HistoryNameIsBounded) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    // Far longer than a history name can be, so the cut falls inside the id.
    std::string id(300, 'x');
    printer.setFlags(D_LOCK_HISTORY);
    lockStepRead(&lock, id.c_str(), FN, LINE);
    unlockStep(&lock, id.c_str(), FN, LINE);
    std::vector<LOCK_RECORD> got = LockHistory::records();
    ASSERT_FALSE(got.empty());
    // The 128 bytes include the terminating zero, which leaves 127 characters: 14 for the fixed
    // text with its trailing space, and 113 of the 300 x's.
    EXPECT_EQ(got[0].desc.length(), 127);
    EXPECT_EQ(std::string(got[0].desc.data()), ("Lock for Step " + id).substr(0, 127));
}

// Fills the history past its capacity and checks that the oldest records make room for the newest.
// The loop index is passed as the line number, so each record tells when it was added.
TEST_F(LockTraceTest, HistoryKeepsTheLatestRecords) {
    Semaphore lock(1, 0, Semaphore::SEM_DEFAULT);
    // With ten records too many, those numbered 0 to 9 are gone: the first one kept has number 10
    // and the last has capacity + 9.
    const int extra = 10;
    for (int i = 0; i < LockHistory::kCapacity + extra; ++i)
        loglock(&lock, LOCK_REQUEST, LOCK_ACCESS_SHARED, FN, i, "l");
    std::vector<LOCK_RECORD> got = LockHistory::records();
    ASSERT_EQ(got.size(), static_cast<size_t>(LockHistory::kCapacity));
    EXPECT_EQ(got.front().line_no, extra);
    EXPECT_EQ(got.back().line_no, LockHistory::kCapacity + extra - 1);

    // The dump goes through the printer under the category it is given, so that category has to be
    // on for the sink to receive anything.
    printer.setFlags(D_LOCKING);
    LockHistory::dump(D_LOCKING);
    // The dump writes one line more than there are records. The line looked for next is that of
    // the oldest record kept, number 10; it says unlocked because loglock only makes a record and
    // the semaphore was never taken.
    EXPECT_EQ(sink.lines().size(), static_cast<size_t>(LockHistory::kCapacity) + 1);
    EXPECT_TRUE(sink.contains("REQUEST access 0x0 shared 0 unlocked \"l\" void Sample::run(), "
                              "line 10\n"));
}

// A try takes a free step's write lock, as a write lock would be taken and
// traced; a step held any way is left as it is, the try does not wait and
// holds nothing, and its line says the step was busy.
TEST_F(LockTraceTest, ATryTakesOnlyAFreeStep) {
    struct Case {
        const char* what;
        // Takes the semaphore directly with p() or pr(), outside the traced forms, so this hold
        // does not enter the thread's count of named holds.
        LockCall hold;   // the state the step is in before the try
        bool taken;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"free", none, true,
         {"void Sample::run()-42: Attempting to lock Step s.1.0 for write, value = 1\n",
          "void Sample::run(): Got Step write lock, value = 0\n"}},
        {"held for write", [](Semaphore* l) { l->p(); }, false,
         {"void Sample::run()-42: Attempting to lock Step s.1.0 for write, value = 0\n",
          "void Sample::run()-42: Step s.1.0 is busy, not locked, value = 0\n"}},
        {"held for read", [](Semaphore* l) { l->pr(); }, false,
         {"void Sample::run()-42: Attempting to lock Step s.1.0 for write, value = 0\n",
          "void Sample::run()-42: Step s.1.0 is busy, not locked, value = 0\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Semaphore step(1, 0);
        c.hold(&step);
        printer.setFlags(D_LOCKING);
        sink.clear();
        // Tried with the lines switched on. A busy step gives the attempt line and then the busy
        // line in place of the acquired one, and the printed value is 0 both times because the
        // step stays held by the earlier hold.
        EXPECT_EQ(tryLockStepWrite(&step, "s.1.0", FN, LINE), c.taken);
        printer.setFlags(0);
        EXPECT_EQ(sink.lines(), c.lines);
        // In the busy rows the step is held, but not through a named form, so a count of 0 proves
        // that the failed try added nothing.
        EXPECT_EQ(heldNamedLockCount(), c.taken ? 1 : 0);
        // The release has to match the way the step was taken: a successful try has a counted hold
        // to end, while the direct hold of the busy rows is given back with v().
        if (c.taken) unlockStep(&step, "s.1.0", FN, LINE);
        else step.v();
        EXPECT_EQ(step.value(), 1);
        EXPECT_EQ(heldNamedLockCount(), 0);
    }
}

}  // namespace

namespace {

// A step is taken before its machines. Debug builds stop at a step taken
// while a machine is held, naming both; the other order, a step after a
// released machine, and a promotion under a machine (no new lock) go on.
TEST_F(LockTraceTest, AStepTakenUnderAMachineBreaksTheLockOrder) {
#ifdef NDEBUG
    GTEST_SKIP() << "the lock-order check is part of debug builds";
#else
    // A regular expression, matched against what the dying child writes to standard error; the
    // dots and parentheses are escaped so that they match literally.
    const char* const broken = "Lock order: step s\\.1\\.0 is taken in void Sample::run\\(\\) at line 42 while machine m1";
    struct Case {
        const char* what;
        std::function<void(Semaphore& step, Semaphore& machine)> run;
        // True if the run must end the process. Such a run is expected to stop at its step call,
        // so its remaining calls matter only if the check does not fire.
        bool stops;
    };
    const Case cases[] = {
        {"machine then step",
         [](Semaphore& step, Semaphore& machine) {
             lockMachineRead(&machine, "m1", FN, LINE);
             lockStepWrite(&step, "s.1.0", FN, LINE);
             unlockStep(&step, "s.1.0", FN, LINE);
             unlockMachine(&machine, "m1", FN, LINE);
         },
         true},
        {"machine then a promotable read of the step",
         [](Semaphore& step, Semaphore& machine) {
             lockMachineWrite(&machine, "m1", FN, LINE);
             // A promotable read is a new take of the step, so it falls under the order just as a
             // write lock does.
             lockStepReadToPromote(&step, "s.1.0", FN, LINE);
             unlockStep(&step, "s.1.0", FN, LINE);
             unlockMachine(&machine, "m1", FN, LINE);
         },
         true},
        {"step then machine",
         [](Semaphore& step, Semaphore& machine) {
             lockStepReadToPromote(&step, "s.1.0", FN, LINE);
             lockMachineWrite(&machine, "m1", FN, LINE);
             // Allowed although the machine is held: the thread has had the step since before the
             // machine, and the promotion only changes the kind of that hold.
             lockStepPromote(&step, "s.1.0", FN, LINE);
             unlockMachine(&machine, "m1", FN, LINE);
             unlockStep(&step, "s.1.0", FN, LINE);
         },
         false},
        {"step tried under a machine: a try never waits",
         [](Semaphore& step, Semaphore& machine) {
             lockMachineWrite(&machine, "m1", FN, LINE);
             EXPECT_TRUE(tryLockStepWrite(&step, "s.1.0", FN, LINE));
             unlockStep(&step, "s.1.0", FN, LINE);
             unlockMachine(&machine, "m1", FN, LINE);
         },
         false},
        {"machine given up first",
         [](Semaphore& step, Semaphore& machine) {
             lockMachineWrite(&machine, "m1", FN, LINE);
             unlockMachine(&machine, "m1", FN, LINE);
             lockStepRead(&step, "s.1.0", FN, LINE);
             unlockStep(&step, "s.1.0", FN, LINE);
         },
         false},
    };
    // In this style gtest starts the test binary again for each death test instead of only
    // forking, so the child does not inherit the state of threads running at that moment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Semaphore step(1, 0), machine(1, 0);
        sink.clear();
        if (c.stops) {
            // The run happens in the child, so the semaphores and the hold count of this process
            // are untouched, and there is nothing to release before the next case.
            EXPECT_DEATH(c.run(step, machine), broken);
            continue;
        }
        // Runs in the test process itself, so a stop here would end the whole test program.
        // Afterwards no lock-order message may have been written and no hold may be left over for
        // the next case.
        c.run(step, machine);
        EXPECT_FALSE(sink.contains("Lock order:")) << sink.text();
        EXPECT_EQ(heldNamedLockCount(), 0);
    }
#endif
}

}  // namespace
