/*
 * Drives the daemon's enqueue_step and dequeue_step through the step states and checks where a
 * step is filed, which user, group and class counts move, and which references remain. Steps enter
 * through arrived, get machines from placeOnNode where their state needs them, and are then filed
 * by the test itself. Later tests let the timed queues and the periodic recalculation refile
 * steps: they advance a manual clock or call the action directly, wait for a log line where the
 * work runs on a timer, and then look at the trees.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "FairShare/FairShareData.h"
#include "fairshare/FairShareState.h"
#include "fairshare/cmFairShare.h"
#include "config/MachineQueue.h"
#include "steps/cmJob.h"
#include "support/Eventually.h"
#include "RecordsFixture.h"
#include "job/Node.h"
#include "util/BitVector.h"
#include "thread/Clock.h"

namespace {

// Counts matches instead of stopping at the first, so a step filed twice shows as 2. The callback
// captures nothing; the wanted entry and the tally travel through the Probe pointer.
int queued_count(TimeDelayQueue& queue, Context* ctx) {
    struct Probe {
        Context* wanted;
        int found;
    } probe{ctx, 0};
    queue.scan([](Context* c, void* p, void*) { static_cast<Probe*>(p)->found += c == static_cast<Probe*>(p)->wanted; },
               &probe, nullptr);
    return probe.found;
}

bool in_path(BTreePath<cmStep, cmStep>& path, cmStep* step) {
    BT_Path::Cursor_t cursor(0, 5);
    return path.locate_value(cursor, step) != nullptr;
}

// find_r hands back a referenced step, and the reference is released at once because tests compare
// display_ref values. Comparing pointers also rejects another step that sorts as equal.
bool has(BTreeManager<cmStep, cmStep>& tree, cmStep* step) {
    cmStep* found = tree.find_r(step);
    if (found) found->rel_ref(nullptr);
    return found == step;
}

// For trees searched by something other than the step, such as the user-preempted path with its id
// key. After the release the pointer is only compared, never followed.
template <class K>
bool in_tree(BTreeManager<cmStep, K>& tree, cmStep* step, K* key) {
    cmStep* found = tree.find_r(key);
    if (found) found->rel_ref(nullptr);
    return found == step;
}

// Steps of ann in batch, known to the daemon as arrival leaves them: in the
// global step tree and the schedd's step tree, active in their job, filed in
// the user and group queues; the schedd machine is also the run machine.
// The daemon's timed queues run on a manual clock.
class StepQueuesTest : public RecordsFixture {
public:
    using RecordsFixture::group;
    using RecordsFixture::uclass;
    using RecordsFixture::user;

    void SetUp() override {
        RecordsFixture::SetUp();
        Clock::install(&clock);
        node = new cmMachine;
        node->get_ref("test");
        node->name = "node1";
        // The schedd queue refuses what the queues order (the notices to
        // the schedd are not under test here).
        machine_queue(node, MachineQueue::SCHEDD_QUEUE)->shutdown();
    }
    void TearDown() override {
        // Steps leave the trees while the daemon and node1 still exist; the fixture's reference on
        // node1 goes only after the base fixture is down, and the clock is uninstalled last
        // because the code above may still use it.
        for (cmStep* step : steps) forget(step);
        shutdown_machine_queues();
        RecordsFixture::TearDown();
        node->rel_ref("test");
        Clock::install(nullptr);
    }

    cmStep* arrived(const char* id, Step::state_code state = Step::STATE_IDLE) {
        // Each step starts idle and is registered with its user as such; the wanted state is set
        // last, so the change runs on a step that is already known. The step is not yet in the
        // queue of its state: that is left to enqueue_step.
        cmStep* step = newStep(id, Step::STATE_IDLE);
        step->cm_machine = node;
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        node->schedd_steppath.enqueue(step);
        daemon->add_to_user(step);
        step->state(state);
        return step;
    }
    // The step runs on node1 (one node, one machine).
    static void placeOnNode(cmStep* step, cmMachine* machine) {
        // enqueue_step discards a pending or running step without machines, so tests call this
        // before filing one. Each call adds a further Node, while num_nodes is set to 1
        // regardless.
        auto* n = new Node;
        n->addMachine(machine->name);
        step->addNode(n);
        step->first_run_mach = machine;
        step->num_nodes = 1;
    }
    int now() { return static_cast<int>(clock.now().tv_sec); }

    void awaitLogged(const char* fragment) {
        // Polls in real time, for at least five seconds before giving up, since the manual clock
        // does not drive this wait. A failed ASSERT_TRUE leaves only this helper; the calling test
        // runs on.
        for (int i = 0; i < 5000 && !sink.contains(fragment); ++i) usleep(1000);
        ASSERT_TRUE(sink.contains(fragment)) << fragment;
    }
    ManualClock clock;
    cmMachine* node = nullptr;

private:
    // Takes the step out of every tree the test may have left it in.
    void forget(cmStep* step) {
        // The global and user-preempted trees are searched by id, the others by the step itself.
        // Tests end with steps in different states, so each tree is tried whether the step is
        // there or not.
        string key = step->id();
        daemon->global_steppath.dequeue(&key);
        daemon->userpreemptedpath.dequeue(&key);
        for (auto* tree : {&daemon->globalwaitpath, &daemon->systempreemptedpath, &daemon->recoverypath,
                           &node->runningstepspath, &node->pendingstepspath, &node->schedd_steppath,
                           &node->runningstepstree})
            tree->dequeue(step);
        if (step->class_rec) step->class_rec->notqueuedtree.dequeue(step);
        // These paths belong neither to the daemon object nor to node1, so a step left in them
        // could be met by a later test. delete_element works at the position locate_value left in
        // the cursor and so follows only a successful search.
        for (auto* path : {&cm::holdpath, &cm::completedpath, &cm::minimumpath}) {
            BT_Path::Cursor_t cursor(0, 5);
            if (path->locate_value(cursor, step)) path->delete_element(cursor);
        }
        daemon->deferredqueue.dequeue(step);
        daemon->assignedqueue.dequeue(step);
    }
};

// One row per state: what filing the step in that state must show, and
// that taking it out again leaves nothing behind.
struct StateRow {
    const char* name;
    std::function<void(StepQueuesTest&, cmStep*)> prepare;
    // Must hold after enqueue_step and fail after dequeue_step.
    std::function<bool(StepQueuesTest&, cmStep*)> filed;
    // Also decides how the step arrives: HOLD and DEFERRED are reached from an idle step by filing
    // it, the other states are set beforehand.
    Step::state_code after_enqueue;
    // A held or deferred step comes out idle; the others keep the state they were filed in.
    Step::state_code after_dequeue;
};

TEST_F(StepQueuesTest, EachStateIsFiledInItsQueuesAndTakenOutAgain) {
    startWith("");
    auto& d = *daemon;
    const StateRow rows[] = {
        {"queued idle", [](StepQueuesTest&, cmStep*) {},
         [&d](StepQueuesTest&, cmStep* s) { return has(d.globalwaitpath, s) && has(s->class_rec->waittree, s); },
         Step::STATE_IDLE, Step::STATE_IDLE},
        {"held", [](StepQueuesTest&, cmStep* s) { s->setFlag(Step::FLAG_USER_HOLD); },
         [](StepQueuesTest&, cmStep* s) { return in_path(cm::holdpath, s) && !has(s->class_rec->waittree, s); },
         Step::STATE_HOLD, Step::STATE_IDLE},
        {"deferred", [](StepQueuesTest& t, cmStep* s) { s->stepVars().start_date = t.now() + 60; },
         [&d](StepQueuesTest&, cmStep* s) { return queued_count(d.deferredqueue, s) == 1; }, Step::STATE_DEFERRED,
         Step::STATE_IDLE},
        {"pending", [](StepQueuesTest& t, cmStep* s) { placeOnNode(s, t.node); },
         [](StepQueuesTest& t, cmStep* s) { return has(t.node->pendingstepspath, s); },
         Step::STATE_PENDING, Step::STATE_PENDING},
        {"running", [](StepQueuesTest& t, cmStep* s) { placeOnNode(s, t.node); },
         [](StepQueuesTest& t, cmStep* s) {
             return has(t.node->runningstepspath, s) && t.user->steps_running_state == 1 &&
                    t.uclass->steps_running_state == 1;
         },
         Step::STATE_RUNNING, Step::STATE_RUNNING},
        {"completed", [](StepQueuesTest&, cmStep*) {},
         [](StepQueuesTest&, cmStep* s) { return in_path(cm::completedpath, s) && s->completed() != 0; },
         Step::STATE_COMPLETED, Step::STATE_COMPLETED},
        {"system preempted", [](StepQueuesTest& t, cmStep* s) { placeOnNode(s, t.node); },
         [&d](StepQueuesTest& t, cmStep* s) {
             return has(d.systempreemptedpath, s) && t.user->sys_preempted_steps_queued == 1 &&
                    (d.queue_dirty_flags & 1);
         },
         Step::STATE_PREEMPTED, Step::STATE_PREEMPTED},
        {"user preempted",
         [](StepQueuesTest& t, cmStep* s) {
             placeOnNode(s, t.node);
             // This preempting id is what sends the step to the user-preempted path; the row above
             // lacks it and lands in the system one.
             s->preemptingStepId("user ann");
         },
         [&d](StepQueuesTest& t, cmStep* s) {
             string key = s->id();
             return in_tree(d.userpreemptedpath, s, &key) && t.group->user_preempted_steps_queued == 1;
         },
         Step::STATE_PREEMPTED, Step::STATE_PREEMPTED},
    };
    int n = 0;
    for (const StateRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "h.1." + std::to_string(n++);
        const bool idle_like = row.after_enqueue == Step::STATE_IDLE || row.after_enqueue == Step::STATE_HOLD ||
                               row.after_enqueue == Step::STATE_DEFERRED;
        cmStep* step = arrived(id.c_str(), idle_like ? Step::STATE_IDLE : row.after_enqueue);
        row.prepare(*this, step);
        // Taken after prepare and before filing, so a later difference comes from the enqueue and
        // dequeue pair.
        const int refs = step->display_ref();
        const int steps_running = user->steps_running.getReal();

        step->lock();
        daemon->enqueue_step(step);
        step->unlock();
        EXPECT_EQ(step->state(), row.after_enqueue);
        EXPECT_TRUE(row.filed(*this, step));
        EXPECT_EQ(step->last_status, row.after_enqueue);

        step->lock();
        daemon->dequeue_step(step);
        step->unlock();
        EXPECT_EQ(step->state(), row.after_dequeue);
        EXPECT_FALSE(row.filed(*this, step));
        EXPECT_EQ(user->steps_running.getReal(), steps_running);
        EXPECT_EQ(user->steps_running_state, 0);
        EXPECT_EQ(user->sys_preempted_steps_queued + user->user_preempted_steps_queued, 0);
        if (row.after_enqueue != Step::STATE_COMPLETED) {
            // A step keeps its place on its run machines' running-steps
            // trees until it gives its machines back.
            const int on_machine = has(node->runningstepstree, step) ? 1 : 0;
            EXPECT_EQ(step->display_ref(), refs + on_machine);
        }
    }
}

TEST_F(StepQueuesTest, AStartDateLaterThanNowDefersTheStepAndAHoldComesFirst) {
    startWith("");
    cmStep* at_now = arrived("h.1.0");
    // A start date equal to the present second is not later than now, so this step is queued idle
    // at once.
    at_now->stepVars().start_date = now();
    cmStep* later = arrived("h.1.1");
    later->stepVars().start_date = now() + 60;
    // Has both a hold and a future date; the hold decides, and the step must not show up in the
    // deferred queue as well.
    cmStep* held = arrived("h.1.2");
    held->stepVars().start_date = now() + 60;
    held->setFlag(Step::FLAG_SYSTEM_HOLD);
    for (cmStep* s : {at_now, later, held}) daemon->enqueue_step(s);

    EXPECT_EQ(at_now->state(), Step::STATE_IDLE);
    EXPECT_EQ(at_now->holdUntil(), 0);
    EXPECT_EQ(later->state(), Step::STATE_DEFERRED);
    EXPECT_EQ(later->holdUntil(), now() + 60);
    EXPECT_TRUE(sink.contains(("Step h.1.1 enqueued DEFERRED,start time " + std::to_string(now() + 60)).c_str()));
    // Deferred steps leave the queued counts; their user has one queued step.
    EXPECT_FALSE(later->isQueued());
    EXPECT_EQ(user->steps_queued, 1);
    EXPECT_EQ(held->state(), Step::STATE_HOLD);
    EXPECT_EQ(queued_count(daemon->deferredqueue, held), 0);

    // Released from its hold the step is idle, and deferred at its next filing.
    daemon->dequeue_step(held);
    EXPECT_EQ(held->state(), Step::STATE_IDLE);
    held->clearFlag(Step::FLAG_SYSTEM_HOLD);
    // The held step is taken out of its user's and group's not-queued filing before add_to_user
    // files it anew. Its start date is still 60 seconds ahead, hence DEFERRED below.
    held->dequeue_usergroup_notqueued();
    daemon->add_to_user(held);
    daemon->enqueue_step(held);
    EXPECT_EQ(held->state(), Step::STATE_DEFERRED);
}

TEST_F(StepQueuesTest, AQueuedIdleStepOfAScheddThatIsDownIsFiledNotQueued) {
    startWith("");
    cmStep* step = arrived("h.1.0");
    step->setFlag(Step::FLAG_SCHEDD_DOWN);
    // The schedd-down flag diverts an otherwise idle step into its class's notqueuedtree and keeps
    // it out of the global wait path. Taking it out restores IDLE and leaves RESTAMP set.
    daemon->enqueue_step(step);
    EXPECT_EQ(step->state(), Step::STATE_NOTQUEUED);
    EXPECT_FALSE(step->isQueued());
    EXPECT_TRUE(has(step->class_rec->notqueuedtree, step));
    EXPECT_EQ(daemon->globalwaitpath.count(), 0);
    daemon->dequeue_step(step);
    EXPECT_EQ(step->state(), Step::STATE_IDLE);
    EXPECT_TRUE(step->cm_step_flags & cmStep::RESTAMP);
}

TEST_F(StepQueuesTest, ARunningStepWithoutMachinesIsDiscardedAndTerminated) {
    startWith("");
    cmStep* step = arrived("h.1.0", Step::STATE_RUNNING);
    // Taken after arrival, so it includes the step; the discard must lower it by one and remove
    // the step from the global and schedd trees.
    const int total = user->steps_total;
    daemon->enqueue_step(step);
    EXPECT_TRUE(sink.contains(">>>> No machines assigned to pending or running step h.1.0; step discarded"));
    EXPECT_EQ(step->state(), Step::STATE_TERMINATED);
    EXPECT_EQ(user->steps_running.getReal(), 0);
    EXPECT_EQ(user->steps_total, total - 1);
    string key = step->id();
    EXPECT_EQ(daemon->global_steppath.find_r(&key), nullptr);
    EXPECT_EQ(node->schedd_steppath.count(), 0);
}

// A terminated step leaves the orphan path, where a step waits for a
// reservation that is missing or refuses it; the reservation line names the
// id the step asked for. A step that asked for none (bound already) leaves
// without the line: left there, a reservation's arrival would queue a
// step that is gone.
TEST_F(StepQueuesTest, ATerminatedStepLeavesTheOrphanPath) {
    startWith("");
    printer.setFlags(D_ALWAYS | D_CM | D_RESERVATION);
    const struct {
        const char* id;
        const char* requested;
        bool orphaned;
        bool line;
    } cases[] = {
        {"h.1.0", "node1.3.r", true, true},
        {"h.1.1", "", true, false},
        {"h.1.2", "node1.3.r", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        cmStep* step = arrived(c.id);
        step->requestedReservationId(string(c.requested));
        daemon->enqueue_step(step);
        if (c.orphaned) {
            ASSERT_TRUE(daemon->orphanpath.enqueue(step));
        }
        // The dequeue comes before the state change because dequeue_step looks for the step in the
        // queue of its present state.
        daemon->dequeue_step(step);
        step->state(Step::STATE_TERMINATED);
        daemon->enqueue_step(step);
        EXPECT_FALSE(has(daemon->orphanpath, step));
        const std::string line = std::string("RES: enqueue_step_terminated: Step ") + c.id +
                                 "(requested_reservation_id=" + c.requested +
                                 ") has been removed from the orphanpath.\n";
        EXPECT_EQ(sink.contains(line.c_str()), c.line);
        // With a space where the bracket should be, this catches a line printed without the
        // requested id.
        EXPECT_FALSE(sink.contains((std::string("RES: enqueue_step_terminated: Step ") + c.id + " ").c_str()));
    }
}

TEST_F(StepQueuesTest, AStepNotWhereItsStateSaysIsABrokenInvariant) {
    startWith("");
    cmStep* held = arrived("h.1.0", Step::STATE_HOLD);
    // EXPECT_DEATH runs its statement in a child process, so the aborts leave this process's
    // queues as they were. The state was set without filing the step, so the hold path has no
    // entry to remove.
    EXPECT_DEATH(daemon->dequeue_step(held), "Step h.1.0 not in hold queue.");
    cmStep* deferred = arrived("h.1.1", Step::STATE_DEFERRED);
    // A step that already says DEFERRED cannot be filed; the state has to come from filing an idle
    // step with a later start date.
    EXPECT_DEATH(daemon->enqueue_step(deferred), "Step h.1.1 cannot be enqueued deferred.");
    cmStep* running = arrived("h.1.2", Step::STATE_RUNNING);
    EXPECT_DEATH(daemon->dequeue_step(running), "No processors assigned to running step h.1.2");
    cmStep* idle = arrived("h.1.3");
    daemon->enqueue_step(idle);
    EXPECT_DEATH(daemon->enqueue_step(idle), "Step h.1.3 already in global wait queue.");
}

TEST_F(StepQueuesTest, AStepThatStopsRunningAtTheUsersLimitMarksItsWaitingStepsForRescan) {
    startWith("user ann {\nMAX_JOBS_RUNNING = 1\n}\n");
    cmStep* waiting = arrived("h.1.0");
    daemon->enqueue_step(waiting);
    // Both marks are cleared after the waiting step is filed, so nonzero values at the end come
    // from what happens to the running step.
    waiting->step_stamp = 0.0;
    cls->flags = 0;
    cmStep* running = arrived("h.1.1", Step::STATE_RUNNING);
    placeOnNode(running, node);
    daemon->enqueue_step(running);
    // With a limit of 1 the running step fills the allowance; taking it out and filing it as
    // completed frees the place, which stamps the waiting step and sets RESCAN_NEEDED on the
    // class. By then its machines are given back as well.
    daemon->dequeue_step(running);
    running->state(Step::STATE_COMPLETED);
    daemon->enqueue_step(running);
    EXPECT_NE(waiting->step_stamp, 0.0);
    EXPECT_TRUE(cls->flags & ClassRec::RESCAN_NEEDED);
    EXPECT_EQ(node->runningstepspath.count(), 0);
    EXPECT_EQ(running->firstNode()->machineCount(), 0);
}

// ---- the timed queues refile the steps they release ----

TEST_F(StepQueuesTest, TheDeferredQueueReleasesAStepIntoItsClassQueues) {
    startWith("");
    daemon->MaxCMInterval = 60;
    cmStep* step = arrived("h.1.0");
    step->stepVars().start_date = now() + 30;
    daemon->lockQueues("test");
    daemon->enqueue_step(step);
    daemon->unlockQueues("test");
    ASSERT_EQ(step->state(), Step::STATE_DEFERRED);
    // The date has done its work once the step is filed; cleared, it gives nothing to defer the
    // step again when the timer refiles it.
    step->stepVars().start_date = 0;

    clock.advance(30000);
    awaitLogged("DeferredQueue:process requests NEGOTIATOR CYCLE");
    // The log line can appear while the queue is still working; taking the lock waits for that to
    // end before the trees are read.
    daemon->lockQueues("test");
    EXPECT_TRUE(step->isQueued());
    EXPECT_TRUE(has(step->class_rec->waittree, step));
    EXPECT_TRUE(has(uclass->steptree, step));
    EXPECT_EQ(daemon->globalwaitpath.count(), 1);
    daemon->unlockQueues("test");
}

TEST_F(StepQueuesTest, TheAssignedQueueGivesBackTheMachinesAndRefilesTheStep) {
    startWith("");
    daemon->MaxCMInterval = 60;
    // The delay of 20 seconds matches the 20000 milliseconds advanced below.
    daemon->assignedqueue.update_delay_time(20);
    cmStep* step = arrived("h.1.0");
    daemon->enqueue_step(step);
    // Machines are added while the step is still in the wait queues, so the count of 1 at the end
    // shows it was refiled without a duplicate.
    placeOnNode(step, node);
    step->cm_step_flags |= cmStep::TRACKER_BOOKED;
    daemon->assignedqueue.enqueue(step);
    // Includes the assigned queue's reference, hence the refs - 1 at the end.
    const int refs = step->display_ref();

    clock.advance(20000);
    awaitLogged("AssignedQueue::process requests NEGOTIATOR CYCLE");
    daemon->lockQueues("test");
    EXPECT_TRUE(sink.contains("Released processors held by step h.1.0"));
    EXPECT_EQ(step->firstNode()->machineCount(), 0);
    EXPECT_EQ(step->num_nodes, 0);
    EXPECT_EQ(step->first_run_mach, nullptr);
    EXPECT_EQ(step->state(), Step::STATE_IDLE);
    EXPECT_EQ(daemon->globalwaitpath.count(), 1);
    daemon->unlockQueues("test");
    // The queue's timer holds the step through its processing and lets it
    // go after the queues' lock is given back; then only the assigned
    // queue's own hold is gone.
    EXPECT_TRUE(eventually([&] { return step->display_ref() == refs - 1; })) << step->display_ref();
}

TEST_F(StepQueuesTest, AVacatedStepReturnsToItsIdleFormWhenItIsQueuedIdleAgain) {
    startWith("");
    for (bool vacated : {true, false}) {
        SCOPED_TRACE(vacated ? "vacated" : "not vacated");
        sink.clear();
        cmStep* step = arrived(vacated ? "h.1.0" : "h.2.0");
        auto* idle_node = new Node;
        idle_node->instances(1, 1);
        step->addNode(idle_node);
        // Must come before the reshaping: it records the one-node form that a vacated step goes
        // back to.
        ASSERT_EQ(step->keepIdleForm(), 1);
        // The run reshaped the step: a second node, on node1.
        placeOnNode(step, node);
        // Data of the run that the return to the idle form has to drop; a step that was not
        // vacated keeps its vectors and the time 5.
        step->step_vector = {new BitVector(4), new BitVector(4)};
        step->map_create_time = 5;
        step->max_nodes = 2;
        step->stepVacated(vacated ? 1 : 0);

        daemon->enqueue_step(step);
        EXPECT_EQ(step->stepVacated(), 0);
        EXPECT_FALSE(step->hasMachineAssigned());
        EXPECT_EQ(step->num_nodes, 0);
        // The vacated step drops the run's node and is back to 1; the other keeps both nodes,
        // though its machines are released too.
        EXPECT_EQ(step->nodes().list.size(), vacated ? 1 : 2);
        EXPECT_EQ(sink.contains("node count modified when step returned to IDLE, new node count = 1."), vacated);
        EXPECT_EQ(step->step_vector[0] == nullptr, vacated);
        EXPECT_EQ(step->map_create_time, vacated ? 0 : 5);
        EXPECT_FALSE(sink.contains("Return of a vacated step to its idle form"));
    }
}

TEST_F(StepQueuesTest, TheInactiveQueueTerminatesACompletedStepOutOfEveryTree) {
    startWith("");
    daemon->inactivequeue.update_delay_time(10);
    auto* job = new cmJob;
    job->get_ref("test");
    job->id("h.1");
    cmStep* step = arrived("h.1.0", Step::STATE_COMPLETED);
    job->addStep(step);
    // Belongs to the job but never went through arrived, so the global step tree does not know it
    // and the queue has to pass over it without changing its references.
    auto* missing = new cmStep;
    missing->id("h.1.1");
    job->addStep(missing);
    const int missing_refs = missing->display_ref();
    daemon->enqueue_step(step);
    ASSERT_TRUE(in_path(cm::completedpath, step));
    const int total = user->steps_total;
    // The job, not the step, is put in the inactive queue; after 10 seconds its steps are looked
    // up, and terminated if found.
    daemon->inactivequeue.enqueue(job);

    clock.advance(10000);
    awaitLogged("was not terminated");
    EXPECT_TRUE(sink.contains("Terminating job h.1"));
    EXPECT_TRUE(sink.contains("Step h.1.1 was not terminated because it was not found in steppath queue."));
    EXPECT_EQ(missing->display_ref(), missing_refs);
    daemon->lockQueues("test");
    EXPECT_FALSE(in_path(cm::completedpath, step));
    EXPECT_EQ(daemon->global_steppath.count(), 0);
    EXPECT_EQ(node->schedd_steppath.count(), 0);
    EXPECT_EQ(user->steps_total, total - 1);
    EXPECT_EQ(uclass->notqueuedtree.count(), 0);
    daemon->unlockQueues("test");
    job->rel_ref("test");
}

// ---- the periodic SYSPRIO recalculation refiles waiting steps ----

// One row per state: whether a step filed in it whose SYSPRIO changed is
// refiled with its new value, and that it is filed as before either way.
TEST_F(StepQueuesTest, RebalanceRefilesOnlyWaitingStepsWhoseSysprioChanged) {
    startWith("SYSPRIO = 50\n");
    auto& d = *daemon;
    // Running and pending steps are met on a machine of the configuration.
    auto* met = dynamic_cast<cmMachine*>(Machine::get_machine("node9"));
    ASSERT_NE(met, nullptr);
    const struct {
        const char* name;
        Step::state_code state;
        std::function<void(StepQueuesTest&, cmStep*)> prepare;
        std::function<bool(StepQueuesTest&, cmStep*)> filed;
        // True for the waiting states; it also selects the expected priority, 50 from the
        // configuration against an unchanged 0.
        bool refiled;
    } rows[] = {
        {"queued idle", Step::STATE_IDLE, [](StepQueuesTest&, cmStep*) {},
         [&d](StepQueuesTest&, cmStep* s) { return has(d.globalwaitpath, s) && has(s->class_rec->waittree, s); }, true},
        {"held", Step::STATE_IDLE, [](StepQueuesTest&, cmStep* s) { s->setFlag(Step::FLAG_USER_HOLD); },
         [](StepQueuesTest&, cmStep* s) { return in_path(cm::holdpath, s) && s->state() == Step::STATE_HOLD; }, true},
        {"deferred", Step::STATE_IDLE, [](StepQueuesTest& t, cmStep* s) { s->stepVars().start_date = t.now() + 60; },
         [&d](StepQueuesTest&, cmStep* s) { return queued_count(d.deferredqueue, s) == 1; }, true},
        {"pending", Step::STATE_PENDING, [met](StepQueuesTest&, cmStep* s) { placeOnNode(s, met); },
         [met](StepQueuesTest&, cmStep* s) { return has(met->pendingstepspath, s); }, false},
        {"running", Step::STATE_RUNNING, [met](StepQueuesTest&, cmStep* s) { placeOnNode(s, met); },
         [met](StepQueuesTest&, cmStep* s) { return has(met->runningstepspath, s); }, false},
        {"completed", Step::STATE_COMPLETED, [](StepQueuesTest&, cmStep*) {},
         [](StepQueuesTest&, cmStep* s) { return in_path(cm::completedpath, s); }, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "h.2." + std::to_string(n++);
        cmStep* step = arrived(id.c_str(), row.state);
        row.prepare(*this, step);
        daemon->lockQueues("test");
        step->lock();
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("test");
        // The references of the filing are in this count, so one lost or left over by a dequeue
        // and enqueue during the recalculation would show.
        const int refs = step->display_ref();
        sink.clear();

        daemon->rebalance_thread.IntervalAction();

        EXPECT_EQ(step->sysprio(), row.refiled ? 50 : 0);
        EXPECT_EQ(step->queueSysprio(), row.refiled ? 50 : 0);
        EXPECT_EQ(sink.contains(("Changed sysprio of step " + id + " to 50").c_str()), row.refiled);
        EXPECT_TRUE(row.filed(*this, step));
        EXPECT_EQ(step->display_ref(), refs);
        // A second round finds nothing to change.
        sink.clear();
        daemon->rebalance_thread.IntervalAction();
        EXPECT_FALSE(sink.contains("Changed sysprio of step"));
        if (step->first_run_mach == met) {
            daemon->lockQueues("test");
            step->lock();
            daemon->dequeue_step(step);
            step->unlock();
            daemon->unlockQueues("test");
            // dequeue_step leaves the step on the machine's runningstepstree, as its machines have
            // not been given back.
            met->runningstepstree.dequeue(step);
        }
    }
    met->rel_ref(nullptr);
}

// Fair share orders the queue by used shares: once ann's usage grows, one
// interval puts bob's step, filed later, in front of hers.
TEST_F(StepQueuesTest, GrowingFairShareUsageMovesAUsersStepsBackAfterOneInterval) {
    startWith("FAIR_SHARE_TOTAL_SHARES = 100\nSYSPRIO = 0 - UserUsedShares\n");
    ASSERT_TRUE(cmFairShare::isOn());
    // Shared by all tests of the program, so it is set to the largest double again at the end.
    cmFairShare::cpu_per_share = 10;
    // Fair share finds a step's usage under its job's owner.
    std::vector<cmJob*> owners;
    // The job carries the owner's name for the fair share lookup. Its references are kept in
    // owners, to be released once the steps are detached.
    auto owned_by = [&owners](cmStep* step, const char* name) {
        auto* job = new cmJob;
        job->get_ref("test");
        job->credential().uname(name);
        step->job(job);
        owners.push_back(job);
    };
    cmStep* anns = arrived("h.3.0");
    owned_by(anns, "ann");
    daemon->enqueue_step(anns);
    // bob's step arrives as the fixture's user's would.
    UserRec* ann = user;
    AuxClassRec* anns_class = uclass;
    // arrived works with the fixture's user and class record, so these point to bob while his step
    // is made and go back to ann's right after.
    user = cm::do_get_user("bob");
    uclass = user->get_uclass(cls);
    cmStep* bobs = arrived("h.4.0");
    user = ann;
    uclass = anns_class;
    owned_by(bobs, "bob");
    daemon->enqueue_step(bobs);
    // first and next share a position kept by the tree, so the walk holds the queues' lock against
    // the recalculation moving steps meanwhile.
    auto wait_order = [this] {
        std::vector<std::string> ids;
        daemon->lockQueues("test");
        for (cmStep* s = cls->waittree.first(); s; s = cls->waittree.next()) ids.push_back(s->id().data());
        daemon->unlockQueues("test");
        return ids;
    };
    ASSERT_EQ(wait_order(), (std::vector<std::string>{"h.3.0", "h.4.0"}));

    auto* sent = new FairShareHashtable("sent");
    sent->lock("test");
    // Only ann gets usage. bob has none, so his priority stays 0 - 0 = 0 while hers falls below
    // it, which reverses the filing order.
    sent->do_insert(new FairShareData("ann", 1000.0, now(), 0, 0, 0.0), "test");
    sent->unlock("test");
    fairshare::state()->globalCMFairShareHashtable->receiveNewData("node1", sent, "test");
    delete sent;

    // The exit line awaited below needs the function-entry messages switched on.
    printer.setFlags(printer.flags() | D_FUNC_ENTRY);
    daemon->rebalance_thread.update_interval(60000);
    // The timer has to be armed before the clock moves, or the 60000 milliseconds could pass
    // without firing it.
    clock.awaitArmed(1);
    clock.advance(60000);
    ASSERT_TRUE(eventually([this] { return sink.contains("Rebalance::IntervalAction: Exiting"); }));
    EXPECT_EQ(wait_order(), (std::vector<std::string>{"h.4.0", "h.3.0"}));
    EXPECT_LT(anns->sysprio(), 0);
    EXPECT_EQ(bobs->sysprio(), 0);
    // The thread is stopped and idle before the jobs are detached and released; a recalculation in
    // progress could still be using them.
    daemon->rebalance_thread.update_interval(0);
    daemon->rebalance_thread.wait_till_inactive();
    cmFairShare::cpu_per_share = std::numeric_limits<double>::max();
    for (cmStep* step : {anns, bobs}) step->job(nullptr);
    for (cmJob* job : owners) job->rel_ref("test");
}

}  // namespace
