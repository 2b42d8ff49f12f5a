/*
 * Checks the behaviour of steps, jobs, tasks and nodes through their public calls: what an
 * accessor reads back, which lines reach the log, and what survives encoding and decoding. Log
 * tests put a LogCapture in place before the calls they watch and search its sink afterwards.
 * Stream tests go through roundTrip, which hands back a step holding one reference, or bytesOf,
 * which compares encoded forms byte by byte. Table-driven tests run one body over rows of cases
 * and name the row with SCOPED_TRACE. Parts made on demand are recognised by address: a step
 * without its own part returns the shared default object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "config/CvMachine.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"
#include "util/SharedLines.h"

namespace {

// Captures the log with the given categories on and restores the printer.
class LogCapture {
public:
    // The flags and the sink are in place before the printer becomes the default, so the first
    // line logged by a test is already filtered and captured. The constructor keeps the previous
    // printer for the destructor, which lets captures nest as long as they end in reverse order.
    explicit LogCapture(uint64_t flags) {
        printer.setFlags(flags);
        printer.setSink(&sink);
        old = Printer::setDefPrinter(&printer);
    }
    // Runs before the members are destroyed, so the default printer no longer points at this
    // object's printer when that goes away.
    ~LogCapture() { Printer::setDefPrinter(old); }
    // Declared ahead of the printer, which holds a pointer to it: members are destroyed in reverse
    // order, so the sink outlives the printer.
    CaptureSink sink;

private:
    Printer printer;
    Printer* old = nullptr;
};

// A step with a known id that nobody else references.
std::unique_ptr<JobStep> newStep(const char* id) {
    // The unique_ptr deletes the step itself, without going through the reference count. A test
    // must not take such a step's count up and back down to 0, because the last rel_ref deletes
    // the step too.
    auto step = std::make_unique<JobStep>();
    step->id(id);
    return step;
}

TEST(StepState, ChangeLogsAndMovesTheStates) {
    LogCapture log(D_CM);
    auto step = newStep("h.1.0");
    // Two changes are needed to tell the three names in the log line apart: after Idle, Pending
    // and Running, the old, current and new states all differ.
    step->state(Step::STATE_PENDING);
    step->state(Step::STATE_RUNNING);
    EXPECT_EQ(step->state(), Step::STATE_RUNNING);
    EXPECT_EQ(step->lastState(), Step::STATE_PENDING);
    EXPECT_EQ(step->stateForQuery(), Step::STATE_RUNNING);
    EXPECT_NE(step->stateEnteredTime(), 0);
    EXPECT_TRUE(log.sink.contains("CV: Step h.1.0: state change Idle(old)->Pending(cur)->Running(new)"));

    // The setter for the query state changes what queries see and logs its own line, but leaves
    // the real state and the last state as they were.
    step->stateForQuery(Step::STATE_COMPLETED);
    EXPECT_EQ(step->stateForQuery(), Step::STATE_COMPLETED);
    EXPECT_EQ(step->state(), Step::STATE_RUNNING);
    EXPECT_EQ(step->lastState(), Step::STATE_PENDING);
    EXPECT_TRUE(log.sink.contains("CV: Step h.1.0: Completed from Schedd"));
}

TEST(StepState, EqualStateChangesNothingAndLogsNothing) {
    LogCapture log(D_CM);
    auto step = newStep("h.1.0");
    step->state(Step::STATE_HOLD);
    const time_t entered = step->stateEnteredTime();
    // The first change to Hold wrote a line. Clearing it makes the empty text below speak for the
    // repeated set alone.
    log.sink.clear();
    step->state(Step::STATE_HOLD);
    // Had the repeated set shifted the states again, the last state would now be Hold instead of
    // Idle.
    EXPECT_EQ(step->lastState(), Step::STATE_IDLE);
    EXPECT_EQ(step->stateEnteredTime(), entered);
    EXPECT_EQ(log.sink.text(), "");
}

TEST(StepState, NamesCoverEveryCode) {
    EXPECT_STREQ(Step::stateName(Step::STATE_IDLE), "Idle");
    EXPECT_STREQ(Step::stateName(Step::STATE_MIGRATE_TERMINATING), "Migrate Terminating");
    // Codes beyond either end of the names give a printable text, so callers can pass the result
    // straight to a log line.
    EXPECT_STREQ(Step::stateName(27), "UNKNOWN");
    EXPECT_STREQ(Step::stateName(-1), "UNKNOWN");
}

// The inline tests of the flag words.
TEST(StepAccessors, FlagRules) {
    struct Case {
        unsigned int stepFlags;
        int varFlags;
        bool systemHold, scaleAcross, dstg, immediate;
    };
    // Each hold flag alone must count as a system hold. The row ~0x801au sets all bits but 0x8000,
    // 0x10, 0x8 and 0x2 and expects no hold, so no bit outside those four may count as one. The
    // last row does the same for the step variables: all bits but the three named ones must leave
    // the answers false.
    const Case cases[] = {
        {0, 0, false, false, false, false},
        {Step::FLAG_SYSTEM_HOLD, 0, true, false, false, false},
        {Step::FLAG_USER_HOLD, 0, true, false, false, false},
        {Step::FLAG_MOVE_JOB_HOLD, 0, true, false, false, false},
        {Step::FLAG_MODIFY_HOLD, 0, true, false, false, false},
        {~0x801au, 0, false, false, false, true},
        {0, STEPVARS_FLAG_SCALE_ACROSS, false, true, false, false},
        {0, STEPVARS_FLAG_STAGE_IN_STEP, false, false, true, false},
        {0, STEPVARS_FLAG_STAGE_OUT_STEP, false, false, true, false},
        {0, ~(STEPVARS_FLAG_SCALE_ACROSS | STEPVARS_FLAG_STAGE_IN_STEP | STEPVARS_FLAG_STAGE_OUT_STEP), false, false,
         false, false},
    };
    for (const Case& c : cases) {
        auto step = newStep("h.1.0");
        step->flags(c.stepFlags);
        // Assigns the whole word instead of setting single bits, because new step variables start
        // with STEPVARS_FLAG_QZ_ROTATE on and a row of 0 has to mean no flags at all.
        step->stepVars().flags = c.varFlags;
        SCOPED_TRACE(testing::Message() << std::hex << c.stepFlags << " " << c.varFlags);
        EXPECT_EQ(step->systemHold(), c.systemHold);
        EXPECT_EQ(step->scaleAcross(), c.scaleAcross);
        EXPECT_EQ(step->isDstgStep(), c.dstg);
        EXPECT_EQ(step->immediate(), c.immediate);
    }
}

TEST(StepAccessors, DstgDependentNeedsFlagAndName) {
    auto step = newStep("h.1.0");
    // The flag and the name are brought in one after the other, then the flag is taken away, so
    // each is seen alone and is not enough by itself.
    step->stepVars().setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, true);
    EXPECT_FALSE(step->isDstgDependent());
    step->stepVars().setDstgDependency("h.1.1");
    EXPECT_TRUE(step->isDstgDependent());
    step->stepVars().setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, false);
    EXPECT_FALSE(step->isDstgDependent());
}

TEST(StepAccessors, NotSharedAndQzClears) {
    auto step = newStep("h.1.0");
    EXPECT_FALSE(step->isNotShared());
    step->nodeUsage(Step::NOT_SHARED);
    EXPECT_TRUE(step->isNotShared());
    step->nodeUsage(Step::SLICE_NOT_SHARED);
    EXPECT_TRUE(step->isNotShared());
    step->stepVars().setQzBlock("B1");
    step->stepVars().setQzRequirements("x");
    // Both strings were filled just above, so the empty results come from the two clearing calls
    // and not from the defaults.
    step->noQzBlock();
    step->noQzRequirements();
    EXPECT_EQ(step->stepVars().qzBlock(), "");
    EXPECT_EQ(step->stepVars().qzRequirements(), "");
}

struct DstgStep : JobStep {
    // Called from within the rc setter. It records what rc() returns at that moment, so it sees 7
    // only if the setter stored the code before calling the hook; -1 would mean the hook did not
    // run.
    void setExitCodeForDstgSteps() override { seen = rc(); }
    int seen = -1;
};

TEST(StepAccessors, RcSetterStoresBeforeHandingOn) {
    DstgStep step;
    step.rc(7);
    EXPECT_EQ(step.seen, 7);
}

TEST(StepAccessors, DefaultsOfTheVirtuals) {
    auto step = newStep("h.1.0");
    // The base step acts as a list of one: the first call gives the step itself and the next gives
    // null, with the cursor starting at null.
    UiLink<JobStep>* link = nullptr;
    EXPECT_EQ(step->getFirstJobStep(link), step.get());
    EXPECT_EQ(step->getNextJobStep(link), nullptr);
    EXPECT_EQ(step->size(), 1);
    EXPECT_EQ(step->writeLockHolder(), -1);
    EXPECT_EQ(step->switchTableCount(), 0);
    EXPECT_EQ(step->sub_type(), CV_StepType);
    EXPECT_EQ(step->jobKey(), Step::NO_JOB_KEY);
}

TEST(StepMessages, UnderTheMessagesLock) {
    LogCapture log(D_LOCKING);
    auto step = newStep("h.1.0");
    step->setMessages("a");
    // setMessages replaces the text and messages adds to it, which gives \"ab\" here.
    step->messages("b");
    string out;
    EXPECT_EQ(step->getMessages(out), "ab");
    // The lock line carries the full signature of the calling method, so changing the signature of
    // setMessages changes the text expected here.
    EXPECT_TRUE(log.sink.contains("messages lock in void Step::setMessages(const string&)"));
    step->clearMessages();
    EXPECT_EQ(step->getMessages(out), "");
    step->consideredAt(123);
    step->estimatedStartTime(456);
    EXPECT_EQ(step->consideredAt(), 123);
    EXPECT_EQ(step->estimatedStartTime(), 456);
}

TEST(StepLock, HistoryRouteTakesNoLockAndLogsNothing) {
    LogCapture log(D_LOCKING | D_LOCK_HISTORY);
    auto step = newStep("h.1.0");
    CvStream history(XDR_ENCODE);
    // The route flag of the stream decides whether the context calls lock at all, so contextLock
    // and contextUnLock have to be given the same stream to stay balanced.
    history.set_route_flag(Step::HISTORY_ROUTE);
    step->contextLock(&history);
    // A lock value of 1 means nobody holds it. It must still be 1 between the two calls, which a
    // check after the unlock alone could not show.
    EXPECT_EQ(step->stepLock().value(), 1);
    step->contextUnLock(&history);
    EXPECT_EQ(log.sink.text(), "");

    // The same calls with an ordinary stream do lock: the value leaves 1 while held, returns to 1
    // on release, and the line is logged.
    CvStream other(XDR_ENCODE);
    step->contextLock(&other);
    EXPECT_NE(step->stepLock().value(), 1);
    step->contextUnLock(&other);
    EXPECT_EQ(step->stepLock().value(), 1);
    EXPECT_TRUE(log.sink.contains("virtual void Step::contextLock(CvStream*)"));
}

TEST(StepLock, NullStepOnlyLogs) {
    LogCapture log(D_LOCKING);
    // The static forms accept a null step, log the attempt and return, so a caller need not test
    // the pointer first.
    Step::lock(nullptr);
    Step::unlock(nullptr);
    EXPECT_TRUE(log.sink.contains("Attempt to lock null Step exclusive at line"));
    log.sink.clear();
    Step::lockRead(nullptr);
    EXPECT_EQ(log.sink.count("Attempt to lock null Step shared at line"), 1);
    // Logs the same text as lockRead, so the count goes from 1 to 2 without a clear in between.
    Step::lockReadToPromote(nullptr);
    EXPECT_EQ(log.sink.count("Attempt to lock null Step shared at line"), 2);
    Step::unlock(nullptr);
    EXPECT_TRUE(log.sink.contains("Attempt to release lock on null Step at line"));
}

// The job forms take a job that may be null: a real one is locked as by
// its member forms, a null one only logs its read attempts.
TEST(JobLock, NullJobOnlyLogsAndARealJobIsLocked) {
    LogCapture log(D_LOCKING);
    Job::lockRead(nullptr);
    Job::unlock(nullptr);
    Job::stepListLockRead(nullptr);
    Job::stepListUnlock(nullptr);
    EXPECT_EQ(log.sink.count("Attempt to lock null Job shared at line"), 1);
    EXPECT_EQ(log.sink.count("Attempt to lock null Job's Step list shared at line"), 1);
    // Four calls but two lines: releasing a null job or its step list logs nothing, unlike
    // releasing a null step.
    EXPECT_EQ(log.sink.lines().size(), 2u) << log.sink.text();
    EXPECT_TRUE(log.sink.contains("TestBody"));   // the caller's name

    // Starts the log afresh, so the final check for the word null covers the calls on the real job
    // alone.
    log.sink.clear();
    Job job;
    job.id("h.7");
    Job::lockRead(&job);
    EXPECT_EQ(job.jobLock().readerCount(), 1);
    Job::unlock(&job);
    EXPECT_EQ(job.jobLock().readerCount(), 0);
    Job::stepListLockRead(&job);
    Job::stepListUnlock(&job);
    EXPECT_TRUE(log.sink.contains("Attempting to lock Job h.7 for read"));
    EXPECT_TRUE(log.sink.contains("Releasing lock on Job h.7"));
    EXPECT_TRUE(log.sink.contains("Attempting to lock Step list lock on Job h.7 for read"));
    EXPECT_TRUE(log.sink.contains("Releasing Step list lock on Job h.7"));
    EXPECT_FALSE(log.sink.contains("null"));
}

TEST(StepRefs, LinesNameTheStepAndTheLastReleaseDeletes) {
    LogCapture log(D_REFCOUNT);
    // Allocated with plain new and not through newStep, because the rel_ref that brings the count
    // to 0 deletes the step. It must not be used after that call; the checks below read the log,
    // which has its own life.
    auto* step = new JobStep;
    step->id("h.2.0");
    EXPECT_EQ(step->get_ref("test"), 1);
    // A null label is allowed and shows up as NULL in the line.
    EXPECT_EQ(step->get_ref(nullptr), 2);
    EXPECT_EQ(step->rel_ref("test"), 1);
    EXPECT_EQ(step->rel_ref("test"), 0);
    EXPECT_TRUE(log.sink.contains("+REF(STEP): h.2.0: count incremented to 1, label test."));
    EXPECT_TRUE(log.sink.contains("+REF(STEP): h.2.0: count incremented to 2, label NULL."));
    EXPECT_TRUE(log.sink.contains("-REF(STEP): h.2.0: count decremented to 0, label test."));
}

TEST(JobRefs, LinesCarryTheAddress) {
    LogCapture log(D_REFCOUNT);
    auto* job = new Job;
    job->id("h.3");
    job->get_ref("t");
    job->rel_ref("t");
    // The text is compared up to the opening bracket, since the address that follows differs from
    // run to run.
    EXPECT_TRUE(log.sink.contains("+REF(JOB): h.3("));
    EXPECT_TRUE(log.sink.contains("-REF(JOB): h.3("));
}

TEST(StepFetch, SysprioInputsByNameIgnoringCase) {
    auto step = newStep("h.1.0");
    // The values all differ, so a name that led to the wrong field would show.
    step->user_queued_jobs = 4;
    step->group_used_qz_shares = 9;
    step->_qdate = 77;
    step->userHoldTime(5);
    struct Case {
        const char* name;
        int value;
    };
    const Case cases[] = {{"UserQueuedJobs", 4}, {"userqueuedjobs", 4}, {"GROUPUSEDQZSHARES", 9},
                          {"QDate", 77},         {"UserHoldTime", 5},   {"JobIsQuazel", 0}};
    for (const Case& c : cases) {
        // Each fetch returns an element that the caller has to give back with deallocate() once
        // the value is read.
        Element* e = step->fetch(c.name);
        // An assertion that ends the test, because the lines after it use the pointer.
        ASSERT_NE(e, nullptr) << c.name;
        int v = -1;
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(v, c.value) << c.name;
        e->deallocate();
    }
    // An unknown name gives null, not an element with a default value.
    EXPECT_EQ(step->fetch("NoSuchVariable"), nullptr);
}

TEST(StepVarsDefaults, AsConstructed) {
    StepVars v;
    EXPECT_EQ(v.notification, StepVars::NOTIFY_NEVER);
    EXPECT_EQ(v.userPriority, 50);
    EXPECT_EQ(v.checkpoint, StepVars::CHECKPOINT_NO);
    EXPECT_EQ(v.smtRequired, SMT_AS_IS);
    // Compares the whole word, so a further flag set by default would fail here as well.
    EXPECT_EQ(v.flags, STEPVARS_FLAG_QZ_ROTATE);
    EXPECT_EQ(v.blocking, 0);
    EXPECT_EQ(v.blockingKind, StepVars::BLOCKING_UNSPECIFIED);
    EXPECT_EQ(v.envRef.index(), -1);
    EXPECT_EQ(v.envRef.list(), nullptr);
    // The limit kinds a step can be asked for. Each must have its own named entry, and -1 for both
    // hard and soft is the value before anything is set.
    const CvLimit::resource kinds[] = {CvLimit::LIMIT_CPU,     CvLimit::LIMIT_FILE,     CvLimit::LIMIT_DATA,
                                       CvLimit::LIMIT_STACK,   CvLimit::LIMIT_CORE,     CvLimit::LIMIT_RSS,
                                       CvLimit::LIMIT_AS,      CvLimit::LIMIT_NPROC,    CvLimit::LIMIT_MEMLOCK,
                                       CvLimit::LIMIT_LOCKS,   CvLimit::LIMIT_NOFILE,   CvLimit::LIMIT_TASK_CPU,
                                       CvLimit::LIMIT_WALL_CLOCK, CvLimit::LIMIT_CKPT_TIME};
    for (CvLimit::resource k : kinds) {
        CvLimit* l = v.limit(k);
        ASSERT_NE(l, nullptr) << k;
        EXPECT_EQ(l->hard(), -1);
        EXPECT_EQ(l->soft(), -1);
        EXPECT_NE(l->name(), "") << k;
    }
    EXPECT_EQ(v.wallClockLimitSubmitted.hard(), -1);
}

TEST(TaskRequirements, FoundIgnoringCaseAtLevelZero) {
    Task task;
    EXPECT_EQ(task.getResourceReq("ConsumableMemory"), nullptr);
    CvResourceReq* mem = task.addResourceReq("ConsumableMemory", 512);
    task.addResourceReq("ConsumableCpus", 2);
    // Moves the request to another level before the lookup. getResourceReq returns the same object
    // but with its level back at 0, so the lookup changes the request it finds.
    mem->set_mpl_id(2);
    CvResourceReq* found = task.getResourceReq("consumablememory");
    // Compares pointers: the request found is the one added first, still valid after a second one
    // was added.
    ASSERT_EQ(found, mem);
    EXPECT_EQ(found->mpl_id(), 0);
    EXPECT_EQ(found->amount(), 512u);
    EXPECT_EQ(task.getResourceReq("Licenses"), nullptr);
}

TEST(NodeUsage, FoundByMachineName) {
    Node node;
    auto* task = new Task;
    // With 4 tasks, a machine listed twice has 2 * 4 = 8 initiators.
    task->numTasks(4);
    node.addTask(task);
    EXPECT_EQ(node.machineUsage("m1"), nullptr);
    node.addMachine("m1");
    // Adding the same name again raises the count of the existing usage. The node then has two
    // machines, m1 with count 2 and m2 with count 1.
    node.addMachine("m1");
    node.addMachine("m2");
    NodeMachineUsage* u = node.machineUsage("m1");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->count(), 2);
    EXPECT_EQ(node.initiatorCount(*u), 8);
    EXPECT_EQ(node.machineCount(), 2);
    // One removal takes the whole usage away, although m1 was added twice.
    node.removeMachine("m1");
    EXPECT_EQ(node.machineUsage("m1"), nullptr);

    // This object was not the one added to the node, so finding its usage shows that the lookup
    // goes by name and not by address.
    CvMachine m2;
    m2.name = "m2";
    EXPECT_EQ(node.machineUsage(&m2), node.machineUsage("m2"));
    CvMachine m3;
    m3.name = "m3";
    EXPECT_EQ(node.machineUsage(&m3), nullptr);
    // The cast picks the overload that takes a machine.
    EXPECT_EQ(node.machineUsage(static_cast<Machine*>(nullptr)), nullptr);
}

// ---- idle form ----

Node* nodeOf(int min, int max) {
    auto* node = new Node;
    node->instances(min, max);
    return node;
}

TEST(StepIdleForm, RestoringPutsBackTheKeptNodesAndTaskGeometry) {
    auto step = newStep("h.1.0");
    step->addNode(nodeOf(1, 2));
    step->taskGeometry("{(0,1)}");
    // Returns 1 on success, also on the second call below, where a form is already kept and
    // nothing is replaced.
    ASSERT_EQ(step->keepIdleForm(), 1);
    EXPECT_TRUE(step->hasIdleForm());
    // Reshaped for a run: another node, machines, another geometry. A second
    // keep leaves the first idle form in place.
    step->addNode(nodeOf(3, 3));
    // The machine goes on the live node after the keep. The restored node must have none, so the
    // kept form cannot share its nodes with the live step.
    step->firstNode()->addMachine("m1");
    step->taskGeometry("{(0) (1)}");
    ASSERT_EQ(step->keepIdleForm(), 1);

    // Restoring uses up the kept form, so hasIdleForm() is false afterwards and a later keep would
    // start anew.
    ASSERT_EQ(step->restoreStepToIdle(), 1);
    EXPECT_FALSE(step->hasIdleForm());
    ASSERT_EQ(step->nodes().list.size(), 1);
    EXPECT_EQ(step->firstNode()->minInstances(), 1);
    EXPECT_EQ(step->firstNode()->maxInstances(), 2);
    EXPECT_EQ(step->firstNode()->machineCount(), 0);
    EXPECT_STREQ(step->taskGeometry().data(), "{(0,1)}");

    // Without a kept form the step is in its idle form and stays so.
    step->addNode(nodeOf(1, 1));
    step->taskGeometry("");
    EXPECT_EQ(step->restoreStepToIdle(), 1);
    // The restored node and the one added since: a restore with nothing kept succeeds and changes
    // nothing.
    EXPECT_EQ(step->nodes().list.size(), 2);
    EXPECT_STREQ(step->taskGeometry().data(), "");
}

// ---- what a step gets once it runs, is held or ends ----

bool hasOwnRunAndHold(const Step& s) { return &s.runAndHold() != &MadeOnWrite<Step::RunAndHold>::sharedDefault(); }

// One field of the part, through the step's accessors.
struct RunAndHoldField {
    const char* name;
    // Plain function pointers, which lambdas without captures convert to. Values pass as long, so
    // times and int fields share one table, and the int fields cast on the way.
    void (*set)(Step&, long);
    long (*get)(const Step&);
    // The field is part of the step's stream form.
    bool on_stream;
};

// The tests below loop over this table, so a field gets its checks by having a row here. Rows
// marked false read 0 on the decoded step, and when such a field is the single one set, the
// decoded step has no part at all.
const RunAndHoldField kRunAndHoldFields[] = {
    {"dispatch time", [](Step& s, long v) { s.dispatchTime(v); }, [](const Step& s) { return s.dispatchTime(); }, true},
    {"start time", [](Step& s, long v) { s.startTime(v); }, [](const Step& s) { return s.startTime(); }, true},
    {"preemption time", [](Step& s, long v) { s.preemptionTime(v); }, [](const Step& s) { return s.preemptionTime(); },
     false},
    {"seconds preempted", [](Step& s, long v) { s.dispatchPreemptedSeconds(v); },
     [](const Step& s) { return s.dispatchPreemptedSeconds(); }, false},
    {"seconds checkpointing", [](Step& s, long v) { s.dispatchCheckpointSeconds(v); },
     [](const Step& s) { return s.dispatchCheckpointSeconds(); }, false},
    {"completed", [](Step& s, long v) { s.completed(v); }, [](const Step& s) { return s.completed(); }, true},
    {"user hold time", [](Step& s, long v) { s.userHoldTime(v); }, [](const Step& s) { return s.userHoldTime(); },
     true},
    {"hold until", [](Step& s, long v) { s.holdUntil(v); }, [](const Step& s) { return s.holdUntil(); }, true},
    {"wall clock used", [](Step& s, long v) { s.wallClockUsed(static_cast<int>(v)); },
     [](const Step& s) { return static_cast<long>(s.wallClockUsed()); }, false},
    {"completion code", [](Step& s, long v) { s.rc(static_cast<int>(v)); },
     [](const Step& s) { return static_cast<long>(s.rc()); }, true},
};

// A distinct value per field, within an int.
long valueOf(size_t field) { return 1700000000L + 11 * static_cast<long>(field + 1); }

// `sent` through its stream form; the caller holds the one reference.
Step* roundTrip(Step& sent) {
    // One stream serves both ways: the step is written, the record is ended so that the data is
    // complete, and decode() turns the stream round for reading.
    CvStream s(XDR_ENCODE);
    EXPECT_EQ(s.route(sent), 1);
    EXPECT_TRUE(s.endofrecord(TRUE));
    s.decode();
    // Starting from null makes route_decode create a new element; a pointer to an existing one
    // would be filled in place.
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(s, e), 1);
    auto* got = dynamic_cast<Step*>(e);
    // This reference is the caller's, whose rel_ref(\"test\") deletes the step. If the element was
    // not a step the result is null, which the callers assert against before using it.
    if (got) got->get_ref("test");
    return got;
}

// A queued step is sent with every field of the part at 0: neither end makes
// a part for it.
TEST(StepRunAndHold, AStepThatNeverRanNorWasHeldHasNoPartOnEitherEnd) {
    auto sent = newStep("h.1.0");
    // Writing 0 to a step that still uses the shared default must not make a part, or every queued
    // step would pay for one.
    for (const RunAndHoldField& f : kRunAndHoldFields) f.set(*sent, 0);
    sent->refreshMachineList();
    EXPECT_FALSE(hasOwnRunAndHold(*sent));
    Step* got = roundTrip(*sent);
    ASSERT_NE(got, nullptr);
    EXPECT_FALSE(hasOwnRunAndHold(*got));
    for (const RunAndHoldField& f : kRunAndHoldFields) EXPECT_EQ(f.get(*got), 0) << f.name;
    EXPECT_TRUE(got->machineList().empty());
    got->rel_ref("test");
}

// Each field set alone is read back alone, on the step and, for a field of
// the stream form, on the step decoded from it.
TEST(StepRunAndHold, EachFieldIsKeptAloneAndTravelsInTheStreamForm) {
    for (size_t i = 0; i < std::size(kRunAndHoldFields); i++) {
        const RunAndHoldField& set = kRunAndHoldFields[i];
        SCOPED_TRACE(set.name);
        auto sent = newStep("h.1.0");
        // The first row gets 1700000011 and the tenth 1700000110. Both are below the int limit of
        // 2147483647, so the casts in the table lose nothing.
        set.set(*sent, valueOf(i));
        EXPECT_TRUE(hasOwnRunAndHold(*sent));
        Step* got = roundTrip(*sent);
        ASSERT_NE(got, nullptr);
        // The other fields are all 0, so a field that is not sent leaves the receiver with nothing
        // to make a part for.
        EXPECT_EQ(hasOwnRunAndHold(*got), set.on_stream);
        for (size_t j = 0; j < std::size(kRunAndHoldFields); j++) {
            const RunAndHoldField& f = kRunAndHoldFields[j];
            EXPECT_EQ(f.get(*sent), j == i ? valueOf(i) : 0) << f.name;
            // The condition reads as (j == i && set.on_stream) ? value : 0, so the decoded step
            // shows the value in one case: the field that was set, if it is sent.
            EXPECT_EQ(f.get(*got), j == i && set.on_stream ? valueOf(i) : 0) << f.name << " (decoded)";
        }
        got->rel_ref("test");
    }
}

// Once made, the part takes every write: a step sent back to its queue reads
// 0 again wherever its fields went back to 0.
TEST(StepRunAndHold, AFieldWrittenBackToZeroReadsZero) {
    for (size_t i = 0; i < std::size(kRunAndHoldFields); i++) {
        const RunAndHoldField& cleared = kRunAndHoldFields[i];
        SCOPED_TRACE(cleared.name);
        auto step = newStep("h.1.0");
        // Fills all fields first, so the part exists when one is set to 0. Unlike on a fresh step,
        // that 0 has to be stored, while the others keep their values.
        for (size_t j = 0; j < std::size(kRunAndHoldFields); j++) kRunAndHoldFields[j].set(*step, valueOf(j));
        cleared.set(*step, 0);
        for (size_t j = 0; j < std::size(kRunAndHoldFields); j++)
            EXPECT_EQ(kRunAndHoldFields[j].get(*step), j == i ? 0 : valueOf(j)) << kRunAndHoldFields[j].name;
    }
}

}  // namespace

namespace {

// ---- what few steps ask for: a dependency, a task geometry, resources of
// the step's own and network statements ----

bool hasOwnStepResources(const Step& s) {
    // Compares addresses, not contents: an own list that happens to be empty still counts as a
    // part.
    return &s.stepResources() != &MadeOnWrite<ResourceReqList>::sharedDefault();
}
bool hasOwnStatements(const Step& s) {
    return &s.adapterStatements() != &MadeOnWrite<AdapterReqList>::sharedDefault().statements;
}

// Every request of the step, as one line.
std::string requestsOf(const Step& s) {
    std::string text = std::string("dependency '") + s.dependency().data() + "' geometry '" + s.taskGeometry().data() +
                       "' resources";
    // The requests are written in list order, so two steps compare equal only if the order matches
    // as well as the contents.
    s.stepResources().list.traverse([&text](CvResourceReq* r) {
        text += std::string(" ") + r->name().data() + "=" + std::to_string(r->amount()) +
                (r->isFloatingResource() ? " floating" : "");
    });
    text += " statements";
    for (const AdapterReq& r : s.adapterStatements())
        text += std::string(" ") + r.name.data() + "/" + r.comm.data() + "/" + std::to_string(r.instances);
    return text;
}

std::string bytesOf(Step& s) {
    CvStream out(XDR_ENCODE);
    EXPECT_EQ(out.route(s), 1);
    EXPECT_TRUE(out.endofrecord(TRUE));
    // The length is given explicitly because the encoded bytes can contain zeros, which would end
    // a plain C string early.
    return std::string(out.memory_data(), out.memory_size());
}

// One way of shaping a step, with the parts it is expected to make.
struct RequestCase {
    const char* what;
    void (*shape)(Step&);
    // Which parts the requests make: the rare fields, the step's own
    // resource list, its own statement list.
    bool rare, resources, statements;
};

void addStatement(Step& s) {
    AdapterReq statement;
    statement.name = "tro_all";
    statement.comm = "MPI";
    statement.instances = 2;
    s.addAdapterReq(statement);
}

void askForAll(Step& s) {
    s.dependency("(prep == 0)");
    s.taskGeometry("{(0,1) (2)}");
    // add returns the new request, which is marked as floating at once. The second resource stays
    // unmarked, so the comparison covers both kinds.
    s.mutableStepResources().add("licence", 2)->setFloatingResource(true);
    s.mutableStepResources().add("tape", 1);
    addStatement(s);
}

const RequestCase kRequestCases[] = {
    {"none of them", [](Step&) {}, false, false, false},
    {"the empty values written",
     [](Step& s) {
         // Writing an empty value where none is set must leave the step on the shared default.
         s.dependency("");
         s.taskGeometry("");
     },
     false, false, false},
    {"a dependency", [](Step& s) { s.dependency("(prep == 0)"); }, true, false, false},
    {"a task geometry", [](Step& s) { s.taskGeometry("{(0,1) (2)}"); }, true, false, false},
    {"a resource of the step's own", [](Step& s) { s.mutableStepResources().add("licence", 2); }, false, true, false},
    {"a network statement",
     [](Step& s) {
         AdapterReq statement;
         statement.name = "en0";
         statement.comm = "LAPI";
         s.addAdapterReq(statement);
     },
     false, false, true},
    {"all of them", askForAll, true, true, true},
};

// Each request travels in the step's stream form and comes back as it was
// sent, and the step read goes out again as the same bytes; only a request
// makes a part, on either end.
TEST(StepRequests, EachTravelsInTheStreamFormAndOnlyARequestMakesAPart) {
    for (const RequestCase& c : kRequestCases) {
        SCOPED_TRACE(c.what);
        auto sent = newStep("h.1.0");
        c.shape(*sent);
        EXPECT_EQ(sent->hasRareFields(), c.rare);
        EXPECT_EQ(hasOwnStepResources(*sent), c.resources);
        EXPECT_EQ(hasOwnStatements(*sent), c.statements);
        const std::string bytes = bytesOf(*sent);
        Step* got = roundTrip(*sent);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(requestsOf(*got), requestsOf(*sent));
        EXPECT_EQ(got->hasRareFields(), c.rare);
        EXPECT_EQ(hasOwnStepResources(*got), c.resources);
        EXPECT_EQ(hasOwnStatements(*got), c.statements);
        // Encoding the decoded step again catches anything lost or added on the way that
        // requestsOf does not print.
        EXPECT_EQ(bytesOf(*got), bytes);
        got->rel_ref("test");
    }
    // A write that went into a shared default instead of an own part would show up here, on a step
    // that was asked for nothing.
    EXPECT_EQ(requestsOf(*newStep("h.2.0")), "dependency '' geometry '' resources statements")
        << "the shared defaults stay empty";
}

// A step asked for everything and decoded again in place, as a query copy
// is refreshed, takes what the stream brings: a dependency or a task
// geometry the sender lacks reads empty again, and so does a resource list
// sent blank. (Statements are sent only when there are some, so every
// sender here has one, which replaces the step's.)
TEST(StepRequests, AStepDecodedInPlaceTakesTheRequestsOfTheStream) {
    for (const RequestCase& c : kRequestCases) {
        SCOPED_TRACE(c.what);
        auto sent = newStep("h.1.0");
        // Added before the case's own shape, so the network statement case sends two statements
        // and the others at least this one.
        addStatement(*sent);
        c.shape(*sent);
        const std::string bytes = bytesOf(*sent);
        auto into = newStep("h.1.0");
        // The target starts with everything set, so leftovers are visible. In the dependency case,
        // for example, its task geometry has to read empty after decoding, because the sender has
        // none.
        askForAll(*into);
        CvStream in(bytes.data(), bytes.size());
        // A non-null target asks route_decode to fill this step. The pointer is checked afterwards
        // to show that no new step took its place.
        Element* target = into.get();
        ASSERT_EQ(Element::route_decode(in, target), 1);
        ASSERT_EQ(target, into.get());
        EXPECT_EQ(requestsOf(*into), requestsOf(*sent));
        EXPECT_EQ(bytesOf(*into), bytes);
    }
}

// A peer's empty statement list leaves a step without statements of its own
// (the step's stream form never sends one, a peer may).
TEST(StepRequests, AnEmptyStatementListFromAPeerMakesNoPart) {
    CvStream out(XDR_ENCODE);
    // A list written by hand: its type followed directly by the end mark, with no statement
    // between them.
    int type = CV_AdapterReqListType, end = CV_VarEndOfContext;
    ASSERT_TRUE(out.route(type));
    ASSERT_TRUE(out.route(end));
    ASSERT_TRUE(out.endofrecord(TRUE));
    out.decode();
    auto step = newStep("h.1.0");
    // Decodes this one variable directly, as the stream holds a bare list and not a whole step.
    EXPECT_EQ(step->decode(CV_VarStepAdapterReqs, out), 1);
    EXPECT_EQ(step->adapterReqCount(), 0);
    EXPECT_FALSE(hasOwnStatements(*step));
}

// ---- messages of shared lines ----

// The reason a machine gives, as the cycle's machine checks write it.
std::string busy(int machine) {
    char text[128];
    // The number is padded to five digits, so machine 7 becomes node00007. Such a line takes 92
    // characters, which fits the buffer, and ends in a newline so that reasons can be joined as
    // they are.
    std::snprintf(text, sizeof text,
                  "Machine node%05d cannot be used: MAX_STARTERS = 1, 0 is in use, 1 is reserved, 1 is needed\n",
                  machine);
    return text;
}

std::vector<std::string> busy_machines(int first, int count) {
    std::vector<std::string> out;
    // Covers first up to first + count - 1: busy_machines(40, 20) gives machines 40 to 59.
    for (int m = first; m < first + count; ++m) out.push_back(busy(m));
    return out;
}

SharedLines lines_of(const std::vector<std::string>& texts) {
    SharedLines lines;
    for (const std::string& t : texts) lines.append(t);
    return lines;
}

std::string messages_of(Step& step) {
    // Filled beforehand so that a getMessages that appended to its argument, or left it alone for
    // an empty message, would be noticed.
    string out("stale");
    return step.getMessages(out).data();
}

const char* const kNotNow = "Not enough resources to start now.\n";
const char* const kNoBackfill = "Not enough resources for this step to be backfilled.\n";

// A waiting step's message as the cycle writes it: its static reasons set,
// then "not now", one reason a machine and the outcome appended as shared
// lines, and maybe a text another check appends after. It reads as every
// text given, in order, in the step and in its stream form.
struct ComposedMessage {
    const char* name;
    std::string static_reasons;
    std::vector<std::string> reasons;
    std::string appended_after;   // "": none
};

// The row with machine 7 twice matters for sharing: equal texts may be stored once, but the
// message must still show the line two times.
const ComposedMessage kComposed[] = {
    {"no reasons", "", {}, ""},
    {"one machine", "", busy_machines(933, 1), ""},
    {"many machines, the same reason", "", busy_machines(1, 200), ""},
    {"the same machine's line twice", "", {busy(7), busy(7)}, ""},
    {"static reasons first", "The class has reached its limit.\n", busy_machines(10, 3), ""},
    {"a text appended after", "", busy_machines(1, 2),
     "2544-869 Step h.1.2 was marked \"not runnable\" because it cannot be started on the cluster.\n"},
};

TEST(StepMessages, AMessageOfSharedLinesReadsAsTheTextsInOrder) {
    for (const ComposedMessage& c : kComposed) {
        SCOPED_TRACE(c.name);
        auto step = newStep("h.1.0");
        // An earlier message that the next call has to replace completely, even when the static
        // reasons are empty.
        step->setMessages(string("an older message\n"));
        step->setMessages(string(c.static_reasons.c_str()));
        SharedLines composed;
        composed.append(kNotNow);
        for (const std::string& r : c.reasons) composed.append(r);
        composed.append(kNoBackfill);
        // Hands the lines over by move; composed is not used after this.
        step->messages(std::move(composed));
        if (!c.appended_after.empty()) step->messages(string(c.appended_after.c_str()));

        std::string want = c.static_reasons + kNotNow;
        for (const std::string& r : c.reasons) want += r;
        want += kNoBackfill + c.appended_after;
        EXPECT_EQ(messages_of(*step), want);

        // The stream form is the one a step given the whole text as one has.
        auto as_one_text = newStep("h.1.0");
        as_one_text->setMessages(string(want.c_str()));
        // Equal bytes mean a receiver cannot tell whether the message was held as shared lines or
        // as one text.
        EXPECT_EQ(bytesOf(*step), bytesOf(*as_one_text));
        Step* got = roundTrip(*step);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(messages_of(*got), want);
        got->rel_ref("test");
    }
}

TEST(StepMessages, SharedLinesReplaceAppendAndClear) {
    auto step = newStep("h.1.0");
    step->setMessages(lines_of({"a\n", "b\n"}));
    EXPECT_EQ(messages_of(*step), "a\nb\n");
    step->messages(lines_of({"c\n"}));
    // A plain text can follow shared lines; it joins directly, with no newline added.
    step->messages(string("d"));
    EXPECT_EQ(messages_of(*step), "a\nb\nc\nd");
    step->setMessages(lines_of({"e\n"}));
    EXPECT_EQ(messages_of(*step), "e\n");
    // Mixes the two kinds the other way: a plain text replaces shared lines entirely.
    step->setMessages(string("f"));
    EXPECT_EQ(messages_of(*step), "f");
    step->clearMessages();
    EXPECT_EQ(messages_of(*step), "");
    step->messages(lines_of({"g\n"}));
    EXPECT_EQ(messages_of(*step), "g\n");
    // Setting an empty set of lines blanks the message, just as clearMessages does.
    step->setMessages(SharedLines());
    EXPECT_EQ(messages_of(*step), "");
}

// Two waiting steps give the same machines' reasons: each reads its whole
// message while the other's changes, and a line the next cycle no longer
// gives stays in the message that still holds it.
TEST(StepMessages, StepsSharingLinesKeepTheirOwnMessages) {
    // The table is shared by all messages in the process, so the counts below are taken relative
    // to what it held at the start.
    const size_t lines_before = SharedLines::tableLines();
    auto first = newStep("h.1.0");
    auto second = newStep("h.2.0");
    const std::vector<std::string> cycle1 = busy_machines(1, 50);
    std::string want;
    for (const std::string& r : cycle1) want += r;
    first->setMessages(lines_of(cycle1));
    second->setMessages(lines_of(cycle1));
    // Two steps with 50 lines each add 50 entries, not 100, as equal lines are stored once.
    EXPECT_EQ(SharedLines::tableLines(), lines_before + cycle1.size());

    // The next cycle: other machines for the first step, the second not
    // considered again.
    const std::vector<std::string> cycle2 = busy_machines(40, 20);
    std::string want2;
    for (const std::string& r : cycle2) want2 += r;
    first->setMessages(lines_of(cycle2));
    EXPECT_EQ(messages_of(*first), want2);
    EXPECT_EQ(messages_of(*second), want);
    second->clearMessages();
    EXPECT_EQ(messages_of(*first), want2);
    EXPECT_EQ(SharedLines::tableLines(), lines_before + cycle2.size());
    first->clearMessages();
    EXPECT_EQ(SharedLines::tableLines(), lines_before);
}

// A query reads a step's messages while the cycle writes them again and
// again, from lines each cycle makes and drops: every read is one whole
// message, never a mix or a dropped line.
TEST(StepMessages, AQueryReadsWholeMessagesWhileTheCycleRewritesThem) {
    auto step = newStep("h.1.0");
    // Machines 1 to 30, 20 to 49 and 100 to 104. The first two sets overlap, so a rewrite keeps
    // some lines in use while it drops others.
    const std::vector<std::vector<std::string>> cycles = {busy_machines(1, 30), busy_machines(20, 30),
                                                          busy_machines(100, 5)};
    std::vector<std::string> whole;
    for (const auto& c : cycles) {
        std::string w = kNotNow;
        for (const std::string& r : c) w += r;
        whole.push_back(w);
    }
    // Set before the thread starts, so that its first read finds one of the three whole messages
    // and not an empty one.
    step->setMessages(string(whole[0].c_str()));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, wrong{0};
    std::thread query([&] {
        // The second condition makes the thread read at least once, even if the writer finishes
        // all rounds before the thread gets going.
        while (!done || reads == 0) {
            const std::string text = messages_of(*step);
            // Mismatches are counted here and judged after the join, so the reading loop goes on
            // and the test reports a single total.
            if (text != whole[0] && text != whole[1] && text != whole[2]) ++wrong;
            ++reads;
        }
    });
    for (int round = 0; round < 300; ++round) {
        const auto& c = cycles[static_cast<size_t>(round) % cycles.size()];
        SharedLines composed;
        composed.append(kNotNow);
        for (const std::string& r : c) composed.append(r);
        // Rewrites the message while the other thread reads. The old lines lose this holder here,
        // so a reader must already have its copy or get the new message.
        step->setMessages(std::move(composed));
    }
    // Has to come before the join, since the thread keeps looping until it sees this.
    done = true;
    query.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
