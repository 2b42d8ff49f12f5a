/*
 * Checks which queues, trees and counters of the central manager's daemon hold a step as its state
 * changes. A test calls start() first, since the other helpers rely on the machines it collects,
 * then creates jobs, files steps through arrive() and moves them with change(). The names of the
 * trees that then hold a step are compared with a complete expected set, so a step left behind in
 * an old tree fails just as a missing one does. Other tests cover scans, queue positions,
 * migration, job-life records and renumbering on a second thread. The lists of steps, jobs and
 * machines are shared by the helpers and unwound by TearDown(), which some tests also call between
 * their rows.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "config/MachineQueue.h"
#include "RecordsFixture.h"
#include "steps/ScanSteps.h"
#include "StepTrees.h"
#include "job/Node.h"
#include "job/Task.h"
#include "sdo/Element.h"
#include "thread/RASModule.h"

namespace {

using Trees = std::set<std::string>;

// Steps of ann in batch, arriving with their job from the schedd on node1;
// node2 is a second machine steps may run on. Every step is taken out of
// every tree at the end.
class QueueStatesTest : public RecordsFixture {
protected:
    // The configuration `text` with the machines node1 and node2.
    // Completed jobs stay for an hour, so the inactive queue's thread never
    // terminates a test's steps under it.
    void start(const std::string& text) {
        // `text` comes last, so a test's own settings and its user, group or class stanzas follow
        // the two machines. The loop collects the machines in this order: machines[0] is node1 and
        // machines[1] is node2.
        startWith("CM_REMOVE_COMPLETED = 3600\nmachine node1 {\n}\nmachine node2 {\n}\n" + text);
        for (const char* name : {"node1", "node2"}) {
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            ASSERT_NE(m, nullptr);  // the look-up's reference is the test's
            // The schedd queues refuse what the queues order (the notices
            // to the schedd are not under test here).
            machine_queue(m, MachineQueue::SCHEDD_QUEUE)->shutdown();
            machines.push_back(m);
        }
    }
    // The order matters. Steps leave the trees first, while daemon, jobs and machines all exist;
    // the machines' references go last, after the base fixture is down, so the pointers stay valid
    // throughout. The lists are cleared because tests with several rows call this in mid-test and
    // it runs again at the end: an entry left over would have its reference given back twice.
    void TearDown() override {
        for (cmStep* step : steps) {
            step_trees::take_out_of_every_tree(*daemon, step, machines);
            step->cm_job = nullptr;  // set without a reference of the step's own
        }
        for (cmJob* job : jobs) {
            // Done for every job, whether or not its steps ended, and before the test's reference
            // is given back, so that the queue does not keep a job that this release may destroy.
            daemon->inactivequeue.dequeue(job);
            job->rel_ref("test");
        }
        jobs.clear();
        shutdown_machine_queues();
        RecordsFixture::TearDown();
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        machines.clear();
    }

    // The job carries one reference of the test's from creation to TearDown(), so the pointer
    // stays usable whatever the queues do with references of their own.
    cmJob* job(const char* id) {
        auto* j = new cmJob;
        j->get_ref("test");
        j->id(id);
        jobs.push_back(j);
        return j;
    }

    // A step of `j` named `name`, known to the daemon as arrival leaves it,
    // filed in the queues of its state. `before` changes it before filing.
    cmStep* arrive(cmJob* j, const char* name, const std::function<void(cmStep*)>& before = nullptr) {
        cmStep* step = newStep("unnumbered");
        j->addStep(step);
        step->name(name);
        step->cm_job = j;
        j->job_new();
        step->cm_machine = machines[0];
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        // The id is the step's key in the global tree, so it is read only after the step has
        // joined its job.
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        machines[0]->schedd_steppath.enqueue(step);
        if (before) before(step);
        daemon->add_to_user(step);
        daemon->enqueue_step(step);
        return step;
    }

    // The step is given `count` run machines, one node each.
    void runOn(cmStep* step, int count) {
        step->clearRunMachines();
        for (int i = 0; i < count; ++i) {
            auto* n = new Node;
            auto* task = new Task;
            task->numTasks(2);
            n->addTask(task);
            n->addMachine(machines[i]->name);
            step->addNode(n);
            step->setRunMachine(i, machines[i]);
        }
        // The pending or running tree of the first run machine alone is expected to hold the step,
        // while each of its run machines lists it in runningsteps. On two machines a running step
        // is thus in running@node1, runningsteps@node1 and runningsteps@node2.
        step->first_run_mach = machines[0];
        step->num_nodes = count;
    }

    // The state is changed only while the step is out of its queues. Setting it on a filed step
    // would leave the step in the queues of one state while it reports another.
    void change(cmStep* step, Step::state_code state) {
        daemon->dequeue_step(step);
        step->state(state);
        daemon->enqueue_step(step);
    }

    Trees trees(cmStep* step) { return step_trees::holding(*daemon, step, machines); }

    // A known step stays in the global tree and in the schedd tree of node1 whatever its state, so
    // these two names are part of every expectation. with({"hold"}) gives global, hold and
    // schedd@node1.
    static Trees with(std::initializer_list<const char*> extra) {
        Trees t{"global", "schedd@node1"};
        for (const char* e : extra) t.insert(e);
        return t;
    }

    static std::string attribute(cmJob* j, const char* name) {
        Element* e = j->fetch(name);
        if (!e) return "<none>";
        string text;
        if (e->type() == CV_StringType)
            e->to_string(text);
        else {
            int v = 0;
            e->to_int(v);
            text.sprintf("%d", v);
        }
        // The element is given back only after its value has been read into `text`. The result is
        // a std::string of its own, so it outlives that local string.
        e->deallocate();
        return text.data();
    }

    // Each machine is held by the reference its look-up gave, and each job by the reference job()
    // took. TearDown() gives both back.
    std::vector<cmMachine*> machines;
    std::vector<cmJob*> jobs;
};

// A step that may be started waits in its class's tree and in the global one, and user and group
// count it as queued.
const Trees kQueuedIdle = {"global", "schedd@node1", "class_wait", "globalwait", "user_queued", "group_queued"};
// A step kept back by a limit or by an undecided dependency is in no wait queue that the
// negotiator could start it from.
const Trees kNotQueued = {"global", "schedd@node1", "class_notqueued", "user_notqueued", "group_notqueued"};
// Completed, removed and not-run steps all end in this same set.
const Trees kEnded = {"global", "schedd@node1", "completed", "user_notqueued", "group_notqueued"};

// As a macro it reports a failure at the line of the test that used it. `step` is evaluated twice,
// so pass a plain pointer and not a call that files a step.
#define EXPECT_TREES(step, expected) \
    EXPECT_EQ(step_trees::show(trees(step)), step_trees::show(expected)) << (step)->name().data()

TEST_F(QueueStatesTest, EveryStateChangeLeavesTheStepInExactlyTheQueuesOfItsState) {
    start("");
    cmJob* j1 = job("h.1");
    cmStep* first = arrive(j1, "first");
    EXPECT_TREES(first, kQueuedIdle);
    // The two dependencies are opposites, so one exit code of `first` decides both: with 0 the
    // second step may run and the third never can.
    cmStep* second = arrive(j1, "second", [](cmStep* s) {
        s->dependency("first == 0");
        s->setFlag(Step::FLAG_DEPENDENT_STEP);
    });
    cmStep* third = arrive(j1, "third", [](cmStep* s) {
        s->dependency("first != 0");
        s->setFlag(Step::FLAG_DEPENDENT_STEP);
    });
    // Not yet decidable: counted as queued and dependent, filed not queued.
    EXPECT_TREES(second, kNotQueued);
    EXPECT_TREES(third, kNotQueued);
    EXPECT_EQ(second->state(), Step::STATE_NOTQUEUED);
    EXPECT_EQ(user->dependent_steps_queued, 2);

    runOn(first, 2);
    change(first, Step::STATE_PENDING);
    // The run machines list the step from pending on, before it runs. Only the first of them,
    // node1, has it in its pending tree.
    EXPECT_TREES(first, with({"pending@node1", "runningsteps@node1", "runningsteps@node2", "user_queued",
                              "group_queued"}));
    change(first, Step::STATE_RUNNING);
    EXPECT_TREES(first, with({"running@node1", "runningsteps@node1", "runningsteps@node2", "user_queued",
                              "group_queued"}));
    EXPECT_EQ(attribute(j1, "machine.first"), "node1");
    EXPECT_EQ(user->steps_running_state, 1);

    // The exit status has to be set before the change: completion publishes it as the job
    // attribute `first`, and the conditions of the waiting dependents are decided against that
    // value.
    first->rc(0);
    change(first, Step::STATE_COMPLETED);
    EXPECT_TREES(first, kEnded);
    EXPECT_EQ(attribute(j1, "first"), "0");
    EXPECT_EQ(user->steps_running_state, 0);
    // Completed once more: nothing changes.
    EXPECT_EQ(daemon->enqueue_step_completed(first, 0), 1);
    EXPECT_TREES(first, kEnded);

    // The dependents were filed again both ways.
    EXPECT_EQ(second->state(), Step::STATE_IDLE);
    EXPECT_TRUE(second->isQueued());
    EXPECT_TREES(second, kQueuedIdle);
    // 0 does not satisfy "first != 0", so the third step ends without having run. The code 1002
    // comes from the daemon, as the test sets none for this step.
    EXPECT_EQ(third->state(), Step::STATE_NOTRUN);
    EXPECT_EQ(third->rc(), 1002);
    EXPECT_TREES(third, kEnded);
    EXPECT_EQ(attribute(j1, "machine.third"), "");
    string messages;
    EXPECT_NE(std::string(third->getMessages(messages).data()).find("2544-869 Step h.1.2 was marked \"not runnable\""),
              std::string::npos);
    // Both dependents have been decided, which brings this count from 2 to 0. Of the three steps
    // that counted as queued, one has completed and one is not run, which leaves 1.
    EXPECT_EQ(user->dependent_steps_queued, 0);
    EXPECT_EQ(user->steps_queued, 1) << "only the second step stays queued";

    cmJob* j2 = job("h.2");
    // Removal: REMOVE_PENDING keeps the machines, REMOVED gives them back.
    cmStep* remover = arrive(j2, "remover");
    runOn(remover, 1);
    change(remover, Step::STATE_RUNNING);
    change(remover, Step::STATE_REMOVE_PENDING);
    // While the removal is pending the step already counts as ended for user and group and is in
    // the completed tree, yet node1 still lists it because its machine is not free.
    EXPECT_TREES(remover, with({"completed", "runningsteps@node1", "user_notqueued", "group_notqueued"}));
    change(remover, Step::STATE_REMOVED);
    EXPECT_TREES(remover, kEnded);
    // The removal itself supplies this code; a step that was never run gets 1002 instead.
    EXPECT_EQ(remover->rc(), 1001);

    // Preemption by the system and by a user, each counted once, and back.
    cmStep* sys = arrive(j2, "sys");
    cmStep* usr = arrive(j2, "usr");
    // This is the only difference between the two steps. It sends usr to the user-preempted tree
    // and counters, while sys, which names no preemptor, goes to the system-preempted ones.
    usr->preemptingStepId("user ann");
    for (cmStep* s : {sys, usr}) {
        runOn(s, 1);
        change(s, Step::STATE_RUNNING);
        change(s, Step::STATE_PREEMPTED);
    }
    EXPECT_TREES(sys, with({"systempreempted", "runningsteps@node1", "user_queued", "group_queued"}));
    EXPECT_TREES(usr, with({"userpreempted", "runningsteps@node1", "user_queued", "group_queued"}));
    EXPECT_EQ(user->sys_preempted_steps_queued, 1);
    EXPECT_EQ(user->user_preempted_steps_queued, 1);
    EXPECT_EQ(uclass->sys_preempted_steps_queued, 1);
    EXPECT_EQ(group->user_preempted_steps_queued, 1);
    EXPECT_EQ(machines[0]->preempted_initiators, 4) << "two tasks of each preempted step";
    for (cmStep* s : {sys, usr}) change(s, Step::STATE_IDLE);
    EXPECT_TREES(sys, kQueuedIdle);
    EXPECT_TREES(usr, kQueuedIdle);
    EXPECT_EQ(user->sys_preempted_steps_queued + user->user_preempted_steps_queued, 0);
    EXPECT_EQ(machines[0]->preempted_initiators, 0);

    // A held step, released from its hold.
    cmStep* held = arrive(j2, "held", [](cmStep* s) { s->setFlag(Step::FLAG_USER_HOLD); });
    EXPECT_EQ(held->state(), Step::STATE_HOLD);
    EXPECT_TREES(held, with({"hold", "user_notqueued", "group_notqueued"}));
    // Clearing the flag moves nothing by itself; the state returns to Idle in dequeue_step(). User
    // and group still have the step in their not-queued trees, so it must leave those before
    // add_to_user() counts it as queued and enqueue_step() files it in the wait queues.
    held->clearFlag(Step::FLAG_USER_HOLD);
    daemon->dequeue_step(held);
    EXPECT_EQ(held->state(), Step::STATE_IDLE);
    held->dequeue_usergroup_notqueued();
    daemon->add_to_user(held);
    daemon->enqueue_step(held);
    EXPECT_TREES(held, kQueuedIdle);
}

// Booking files one run slot per node and machine: a machine that serves
// both nodes of a preempted step offers the initiators of both, once.
TEST_F(QueueStatesTest, AMachineServingTwoNodesOfAPreemptedStepCountsItsInitiatorsOnce) {
    start("");
    cmStep* step = arrive(job("h.3"), "two nodes");
    // Built by hand because runOn() gives node i the machine i, while here both run slots name
    // node1. Two nodes of two tasks make 4 initiators; adding the whole step's initiators once for
    // each slot would give 8. Going back to Idle must take off the same 4.
    step->clearRunMachines();
    for (int i = 0; i < 2; ++i) {
        auto* n = new Node;
        auto* task = new Task;
        task->numTasks(2);
        n->addTask(task);
        n->addMachine(machines[0]->name);
        step->addNode(n);
        step->setRunMachine(i, machines[0]);
    }
    step->first_run_mach = machines[0];
    step->num_nodes = 2;
    change(step, Step::STATE_RUNNING);
    change(step, Step::STATE_PREEMPTED);
    EXPECT_EQ(machines[0]->preempted_initiators, 4) << "two tasks of each node";
    change(step, Step::STATE_IDLE);
    EXPECT_EQ(machines[0]->preempted_initiators, 0);
}

// Each row holds the second and third steps back by one record's limit of
// one queued step; raising that limit and running its release check files
// both steps, best first, into the class wait and global wait queues.
struct ReleaseRow {
    const char* record;
    const char* config;
    // Receives all three records although a row changes only its own. It lifts the limit and then
    // runs the release check, because changing the number alone files no step.
    std::function<void(QueueStatesTest&, UserRec*, GroupRec*, AuxClassRec*)> raise;
    // The mark a step carries while this record's limit keeps it back. It tells which of the
    // limits was the cause.
    unsigned int flag;
};

TEST_F(QueueStatesTest, StepsHeldBackByALimitReachTheirQueuesWhenTheLimitIsRaised) {
    const ReleaseRow rows[] = {
        {"user", "user ann {\nMAX_JOBS_QUEUED = 1\n}\n",
         [](QueueStatesTest&, UserRec* u, GroupRec*, AuxClassRec*) {
             // With -1 in place of 1, a single check is expected to release both waiting steps.
             // The other two rows do the same on the group's and on the class user's record.
             u->max_steps_queued = -1;
             u->check_maxqueued_user();
         },
         Step::FLAG_USER_MAXQUEUED},
        {"group", "group grp {\nMAX_JOBS_QUEUED = 1\n}\n",
         [](QueueStatesTest&, UserRec*, GroupRec* g, AuxClassRec*) {
             g->max_steps_queued = -1;
             g->check_maxqueued_group();
         },
         Step::FLAG_GROUP_MAXQUEUED},
        {"class-user", "class batch {\nuser ann {\nMAX_QUEUED = 1\n}\n}\n",
         [](QueueStatesTest&, UserRec*, GroupRec*, AuxClassRec* c) {
             c->max_steps_queued = -1;
             c->check_maxqueued();
         },
         Step::FLAG_CLASS_USER_MAXQUEUED},
    };
    for (const ReleaseRow& row : rows) {
        SCOPED_TRACE(row.record);
        // The fixture is already set up when the body begins, so each row closes it and opens a
        // new one. That gives every row a daemon with its own configuration and counters from
        // zero, and lets h.1 be used again.
        TearDown();
        SetUp();
        start(row.config);
        cmJob* j = job("h.1");
        std::vector<cmStep*> filed;
        for (const char* name : {"a", "b", "c"}) filed.push_back(arrive(j, name));
        EXPECT_TREES(filed[0], kQueuedIdle);
        for (int i : {1, 2}) {
            EXPECT_EQ(filed[i]->state(), Step::STATE_NOTQUEUED);
            EXPECT_TRUE(filed[i]->flags() & row.flag);
            EXPECT_TREES(filed[i], kNotQueued);
        }
        // Both dates are moved far into the past, so only the release can bring them up to the
        // present. The clock is read before the release and compared with >=, since both may fall
        // within the same second.
        filed[1]->q_date = filed[2]->q_date = 1;
        const int before = static_cast<int>(time(nullptr));
        row.raise(*this, user, group, uclass);
        for (cmStep* s : filed) {
            EXPECT_EQ(s->state(), Step::STATE_IDLE) << s->name().data();
            EXPECT_TRUE(s->isQueued()) << s->name().data();
            EXPECT_FALSE(s->flags() & cmStep::MAXQUEUED_FLAGS) << s->name().data();
            EXPECT_TREES(s, kQueuedIdle);
        }
        EXPECT_GE(filed[1]->q_date, before) << "released steps are queued as of their release";
        // The first step was queued all along and the two released ones join it, so the user, the
        // class and the global wait queue must each arrive at 3.
        EXPECT_EQ(user->steps_queued, 3);
        EXPECT_EQ(uclass->steps_queued, 3);
        EXPECT_EQ(daemon->globalwaitpath.count(), 3);
        EXPECT_FALSE(uclass->_max_queued);
    }
}

TEST_F(QueueStatesTest, ADeferredStepQueuedAgainWithAnotherDateIsABrokenInvariant) {
    start("");
    cmJob* j = job("h.1");
    const long later = time(nullptr) + 3600;
    // A start date an hour ahead makes the step deferred on arrival.
    cmStep* step = arrive(j, "late", [later](cmStep* s) { s->stepVars().start_date = later; });
    ASSERT_EQ(step->state(), Step::STATE_DEFERRED);
    ASSERT_TRUE(daemon->deferredqueue.queued(step));
    // Filed again without being taken out, with a new date: refused before
    // the date changes, so the queue never holds the step twice.
    step->state(Step::STATE_IDLE);
    step->stepVars().start_date = later + 60;
    // The call is run in a child process, which is the one that dies. The test itself goes on with
    // a living daemon and with the step still in the deferred queue.
    EXPECT_DEATH(daemon->enqueue_step_idle(step), "Step h.1.0 already in deferred queue.");
    EXPECT_EQ(step->holdUntil(), later);
    // The state is set back to match the queue the step never left, before TearDown() takes it
    // out.
    step->state(Step::STATE_DEFERRED);
}

TEST_F(QueueStatesTest, AMachineListsAStepOnceHoweverOftenItIsFiled) {
    start("");
    cmJob* j = job("h.1");
    cmStep* step = arrive(j, "a");
    runOn(step, 2);
    cmMachine& node1 = *machines[0];
    // The result tells whether the call changed anything: 1 when the step was entered, 0 when it
    // was there already. One call on node1 enters the step in the runningsteps tree of both its
    // run machines, so a repeated call must not add to either.
    EXPECT_EQ(node1.enqueue_running(step), 1);
    EXPECT_EQ(node1.enqueue_running(step), 0);
    EXPECT_EQ(node1.runningstepspath.count(), 1);
    for (cmMachine* m : machines) {
        EXPECT_EQ(m->runningstepstree.count(), 1) << m->name.data();
        EXPECT_EQ(m->get_step_list().size(), 1) << m->name.data();
    }
    EXPECT_EQ(node1.dequeue_running(step), 1);
    EXPECT_EQ(node1.dequeue_running(step), 0);
    // The step was filed as running and never as pending, so there is nothing to take out.
    EXPECT_EQ(node1.dequeue_pending(step), 0);

    cmStep* alone = arrive(j, "b");
    // With num_nodes at 0 there are no run machines to go through, yet the machine whose method is
    // called still enters the step in its own tree.
    alone->first_run_mach = &node1;
    alone->num_nodes = 0;
    EXPECT_EQ(node1.enqueue_pending(alone), 1);
    EXPECT_EQ(node1.runningstepstree.count(), 1) << "a step with no nodes is listed on the machine only";
    EXPECT_EQ(node1.dequeue_pending(alone), 1);
}

// A filter that selects the steps whose name is in its set and counts the
// steps it was shown.
struct NameFilter : ScanSteps {
    std::set<std::string> names;
    // A multiset, so a step that a scan shows twice is counted twice; a set would hide the
    // repetition.
    std::multiset<std::string> shown;
    int check_step(cmStep* s) override {
        shown.insert(s->name().data());
        // An empty set selects every step.
        return names.empty() || names.count(s->name().data()) > 0;
    }
};

// The names selected; the selection's references are then given back.
std::set<std::string> names_of(Vector<cmStep*>& list, NameFilter& filter) {
    std::set<std::string> out;
    for (int i = 0; i < list.size(); ++i) out.insert(list[i]->name().data());
    filter.names = out;
    filter.process_step_list(&list);
    return out;
}

TEST_F(QueueStatesTest, ScansVisitExactlyTheMatchingStepsAndEachStepOnce) {
    start("");
    cmJob* j1 = job("h.1");
    cmJob* j2 = job("h.2");
    // Neither job() nor arrive() puts a job into this tree in its own lines, so the test enters
    // both here and takes them out again at its end.
    daemon->jobpath.enqueue(j1, const_cast<string*>(&j1->id()));
    daemon->jobpath.enqueue(j2, const_cast<string*>(&j2->id()));
    // The five steps are idle, held, deferred, running and completed, one in each state, so the
    // distribution counted below must have exactly five entries.
    arrive(j1, "idle");
    arrive(j1, "held", [](cmStep* s) { s->setFlag(Step::FLAG_SYSTEM_HOLD); });
    arrive(j1, "later", [](cmStep* s) { s->stepVars().start_date = time(nullptr) + 3600; });
    cmStep* running = arrive(j2, "running");
    runOn(running, 1);
    change(running, Step::STATE_RUNNING);
    cmStep* done = arrive(j2, "done");
    change(done, Step::STATE_COMPLETED);
    machines[0]->setFlag(cmMachine::COLLECTOR_CONTACT, true);
    // Read before the first scan, so that the equal count at the end covers all the scans in
    // between.
    const int refs = running->display_ref();
    const std::set<std::string> all{"idle", "held", "later", "running", "done"};

    // Every step, each shown to the filter once: the status distribution.
    NameFilter every;
    Vector<cmStep*> list;
    daemon->scan_steps(&list, &every);
    std::map<int, int> by_state;
    for (int i = 0; i < list.size(); ++i) ++by_state[list[i]->state()];
    for (const std::string& n : all) EXPECT_EQ(every.shown.count(n), 1u) << n;
    EXPECT_EQ(names_of(list, every), all);
    EXPECT_EQ(by_state.size(), 5u);

    NameFilter some;
    some.names = {"idle", "running"};
    daemon->scan_steps(&list, &some);
    EXPECT_EQ(names_of(list, some), some.names);

    NameFilter by_job;
    string j2_id = j2->id();
    daemon->scan_steps(&list, &j2_id, &by_job);
    EXPECT_EQ(names_of(list, by_job), (std::set<std::string>{"running", "done"}));
    string unknown("h.9");
    daemon->scan_steps(&list, &unknown, &by_job);
    EXPECT_EQ(list.size(), 0);

    NameFilter by_host;
    // All five steps belong to node1 here, including the four that do not run on it, because they
    // came from its schedd. node2 has neither submitted nor been given a step, so its selection is
    // empty.
    daemon->scan_steps(&list, machines[0], &by_host);
    EXPECT_EQ(names_of(list, by_host), all);
    daemon->scan_steps(&list, machines[1], &by_host);
    EXPECT_EQ(list.size(), 0);

    NameFilter by_user;
    daemon->scan_steps(&list, user, &by_user);
    EXPECT_EQ(names_of(list, by_user), all);

    EXPECT_EQ(running->display_ref(), refs) << "the selections gave their references back";

    // The status walk visits node1, which reported to the collector, only.
    std::vector<std::string> visited;
    auto visit = [](cmMachine* m, void* out) {
        static_cast<std::vector<std::string>*>(out)->push_back(m->name.data());
        return 1;
    };
    EXPECT_EQ(daemon->send_status(visit, &visited), 1);
    EXPECT_EQ(visited, std::vector<std::string>{"node1"});
    for (cmJob* j : {j1, j2}) daemon->jobpath.dequeue(const_cast<string*>(&j->id()));
}

TEST_F(QueueStatesTest, QueuePositionsStartAtOneInEachQueue) {
    start("");
    cmJob* j = job("h.1");
    std::vector<cmStep*> waiting;
    for (const char* name : {"w0", "w1", "w2"}) waiting.push_back(arrive(j, name));
    std::vector<cmStep*> preempted;
    for (const char* name : {"p0", "p1"}) {
        cmStep* s = arrive(j, name);
        runOn(s, 1);
        change(s, Step::STATE_RUNNING);
        change(s, Step::STATE_PREEMPTED);
        preempted.push_back(s);
    }
    // Steps are given their positions here. In the expectations below queue 2 is the global wait
    // queue and queue 1 that of the preempted steps, and each counts from 1 on its own.
    daemon->update_queue_info();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(waiting[i]->queueId(), 2);
        EXPECT_EQ(waiting[i]->queueIndex(), i + 1);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(preempted[i]->queueId(), 1);
        EXPECT_EQ(preempted[i]->queueIndex(), i + 1);
    }
    // Renumbering clears the marks of changed queues, so the next call leaves a queue alone unless
    // it was marked again in between.
    EXPECT_EQ(daemon->queue_dirty_flags, 0);
    // A queue that did not change keeps its numbers; one that did starts
    // again from 1.
    change(waiting[0], Step::STATE_COMPLETED);
    // A step that leaves the queue loses its position at once, without waiting for the next
    // renumbering.
    EXPECT_EQ(waiting[0]->queueIndex(), 0);
    daemon->update_queue_info();
    EXPECT_EQ(preempted[1]->queueIndex(), 2);
    EXPECT_EQ(waiting[1]->queueIndex(), 2) << "no step entered the global wait queue";
    // An entry marks the queue as changed, where the departure of w0 did not. Until now w1 and w2
    // kept 2 and 3 with a gap at 1; with w3 the queue is numbered 1, 2, 3 again.
    cmStep* w3 = arrive(j, "w3");
    daemon->update_queue_info();
    EXPECT_EQ(waiting[1]->queueIndex(), 1);
    EXPECT_EQ(waiting[2]->queueIndex(), 2);
    EXPECT_EQ(w3->queueIndex(), 3);
}

// What a query reads is the step's copy: it shows the step's queue kind
// and position once they are renumbered.
TEST_F(QueueStatesTest, AQueryCopyShowsItsStepsQueuePosition) {
    start("COPY_STEP_FOR_QUERY = true\n");
    cmJob* j = job("h.1");
    std::vector<cmStep*> waiting;
    for (const char* name : {"w0", "w1"}) {
        cmStep* step = arrive(j, name);
        // The copy is taken before update_queue_info() is called, so the numbers assigned there
        // must be written to the copy as well as to the step.
        step->copyStepForQuery(1);
        ASSERT_NE(step->getStepForQuery(), nullptr);
        waiting.push_back(step);
    }
    daemon->update_queue_info();
    for (cmStep* step : waiting) {
        SCOPED_TRACE(step->name().data());
        cmStep* copy = step->getStepForQuery();
        EXPECT_EQ(copy->queueId(), 2);
        EXPECT_EQ(copy->queueId(), step->queueId());
        EXPECT_EQ(copy->queueIndex(), step->queueIndex());
    }
    EXPECT_EQ(waiting[1]->getStepForQuery()->queueIndex(), 2);
}

TEST_F(QueueStatesTest, HeldStepsReportTheirHoldOnceToTheJobLifeRecords) {
    start("");
    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    cmJob* j = job("h.1");
    // Only a step with its trace set is recorded. The second step below is held in the same way
    // without it, and must stay out of the records.
    cmStep* held = arrive(j, "held", [](cmStep* s) {
        s->setTrace(1);
        s->setFlag(Step::FLAG_USER_HOLD);
        s->preemptionAndHoldForWrite().holdLastDriver = "user command";
        s->preemptionAndHoldForWrite().holdMsgs.insert(string("[now]: Step was put in hold\nwhen submitted."));
    });
    // Writing the record uses up the hold's details: the messages are emptied and the driver goes
    // back to "unknown", so the same hold is not reported again by a later filing.
    EXPECT_EQ(held->preemptionAndHold().holdMsgs.size(), 0);
    EXPECT_EQ(std::string(held->preemptionAndHold().holdLastDriver.data()), "unknown");
    cmStep* untraced = arrive(j, "quiet", [](cmStep* s) {
        s->setFlag(Step::FLAG_USER_HOLD);
        s->preemptionAndHoldForWrite().holdMsgs.insert(string("kept"));
    });
    EXPECT_EQ(untraced->preemptionAndHold().holdMsgs.size(), 1) << "no record, nothing reset";
    // Released with no hold text left: no release record.
    held->clearFlag(Step::FLAG_USER_HOLD);
    daemon->dequeue_step(held);
    // The module is withdrawn before the file is read. The step is filed again only after the
    // records have been read, so that filing is not part of what is checked.
    RASModule::setDefRASModule(nullptr);

    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string records = text.str();
    EXPECT_NE(records.find("State of step h.1.0 changed, driven by a user command."), std::string::npos) << records;
    EXPECT_NE(records.find("Step h.1.0 state changed Idle(old)->Idle(cur)->Hold(new)."), std::string::npos)
        << records;
    // In a record each line of the text follows a ">:", so the line break inside the hold message
    // turns into a second ">:".
    EXPECT_NE(records.find(">:[now]: Step was put in hold>:when submitted."), std::string::npos) << records;
    EXPECT_EQ(records.find("h.1.1"), std::string::npos) << records;
    EXPECT_EQ(records.find("(cur)->Idle(new)"), std::string::npos) << records;
    // dequeue_step() left the step among the not-queued steps of user and group. It leaves those
    // first and is then filed in full, as an arriving step is.
    held->dequeue_usergroup_notqueued();
    daemon->add_to_user(held);
    daemon->enqueue_step(held);
}

}  // namespace

namespace {

// A class whose master-node requirement changes has its waiting steps
// stamped once the class tree's scan is over, and only at that
// reconfiguration.
TEST_F(QueueStatesTest, AChangedMasterNodeRequirementStampsTheWaitingStepsOfItsClassOnce) {
    start("MAX_CM_CYCLE_DELAY = 0\n");
    cmJob* j = job("h.1");
    cmStep* waiting = arrive(j, "a");
    // Starting from zero, any stamping shows as a nonzero value.
    waiting->step_stamp = 0.0;
    // The machines are repeated because start() adds them only to the text it writes itself. The
    // batch class now has a stanza with the requirement, which the first configuration did not.
    writeConfig("MAX_CM_CYCLE_DELAY = 0\nmachine node1 {\n}\nmachine node2 {\n}\nclass batch {\n"
                "MASTER_NODE_REQUIREMENT = true\n}\n");
    daemon->handleSighup();
    EXPECT_NE(waiting->step_stamp, 0.0);
    EXPECT_TRUE(cls->flags & ClassRec::MASTER_NODE_REQUIREMENT);
    EXPECT_TRUE(cls->flags & ClassRec::RESCAN_NEEDED);
    // No class is left noted for a later reconfiguration.
    waiting->step_stamp = 0.0;
    // The configuration is the same as at the last call, so the requirement does not change and
    // the step must keep its zero.
    daemon->handleSighup();
    EXPECT_EQ(waiting->step_stamp, 0.0);
}

}  // namespace

namespace {

// user_priority is the user's own preference among his steps. The other three place the step in
// the system's order, and they are what two steps exchange.
struct Keys {
    int user_priority, sysprio, adj_q_date;
    unsigned int count;
};

// The keys are captured by value, since the function is called later, from within arrive(). The
// system priority and its queue value start out equal, so a difference between them afterwards
// comes from an exchange.
std::function<void(cmStep*)> keyed(Keys k, unsigned int extra_flags = 0) {
    return [k, extra_flags](cmStep* s) {
        s->stepVars().userPriority = k.user_priority;
        s->prio(k.user_priority);
        s->sysprio(k.sysprio);
        s->queueSysprio(k.sysprio);
        s->adj_q_date = k.adj_q_date;
        s->StepCnt = k.count;
        if (extra_flags) s->setFlag(extra_flags);
    };
}

// Each row files a step the user prefers (higher user priority) but the
// system orders after an idle step of the same user and class, filed before
// it; the two exchange their keys unless one has a fixed SYSPRIO. A running
// step between them keeps its keys. Every step stays findable in each of
// its ordered trees.
TEST_F(QueueStatesTest, AUsersPreferredStepTakesTheKeysOfTheStepsItOvertakes) {
    struct Row {
        const char* what;
        Keys earlier, later;
        bool running_between;
        unsigned int fixed;
        bool exchanged;
    };
    // In "forward" the newcomer has user priority 60 against 50 but system priority 10 against 20,
    // so it takes 20, 100 and 1 and the earlier step gets 10, 200 and 2. In "backward" the
    // newcomer would come first by its 20 although the user prefers the earlier step, so the
    // earlier one ends with 20, 200 and 2. In the last row the earlier step alone is fixed, which
    // is enough to prevent the exchange.
    const Row rows[] = {
        {"forward", {50, 20, 100, 1}, {60, 10, 200, 2}, false, 0, true},
        {"backward", {60, 10, 100, 1}, {50, 20, 200, 2}, false, 0, true},
        {"past a running step", {50, 20, 100, 1}, {60, 10, 200, 2}, true, 0, true},
        {"fixed SYSPRIO", {50, 20, 100, 1}, {60, 10, 200, 2}, false, Step::FLAG_SYSPRIO_FIXED, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        start("");
        cmJob* j = job("h.1");
        cmStep* earlier = arrive(j, "earlier", keyed(row.earlier, row.fixed));
        cmStep* running = nullptr;
        if (row.running_between) {
            // Its 55 and 30 both beat the earlier step's 50 and 20, so user and system agree on
            // the order and its arrival exchanges nothing. Its values occur nowhere else in the
            // row, so any later exchange with it would show.
            running = arrive(j, "running", keyed({55, 30, 150, 9}));
            runOn(running, 1);
            change(running, Step::STATE_RUNNING);
        }
        cmStep* later = arrive(j, "later", keyed(row.later));
        const Keys& e = row.exchanged ? row.later : row.earlier;
        const Keys& l = row.exchanged ? row.earlier : row.later;
        EXPECT_EQ(earlier->queueSysprio(), e.sysprio);
        EXPECT_EQ(later->queueSysprio(), l.sysprio);
        EXPECT_EQ(earlier->adj_q_date, e.adj_q_date);
        EXPECT_EQ(later->adj_q_date, l.adj_q_date);
        EXPECT_EQ(earlier->StepCnt, e.count);
        EXPECT_EQ(later->StepCnt, l.count);
        if (row.exchanged) {
            // The newcomer still knows the queue priority it had before the exchange: in "forward"
            // it is queued with 20 and remembers 10.
            EXPECT_EQ(later->previousQueueSysprio(), row.later.sysprio);
        }
        // The ordered trees find a step by these keys, so a key changed while the step stays filed
        // in its old place would make it impossible to find.
        EXPECT_TREES(earlier, kQueuedIdle);
        EXPECT_TREES(later, kQueuedIdle);
        if (running) {
            EXPECT_EQ(running->StepCnt, 9u);
            EXPECT_EQ(running->queueSysprio(), 30);
            EXPECT_TREES(running, with({"running@node1", "runningsteps@node1", "user_queued", "group_queued"}));
        }
    }
}

}  // namespace

namespace {

// Steps that are not queued or not run say why in the job-life records;
// the reason is added to what the step already carried.
TEST_F(QueueStatesTest, NotQueuedAndNotRunStepsReportWhyToTheJobLifeRecords) {
    start("user ann {\nMAX_JOBS_QUEUED = 1\n}\n");
    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    cmJob* j = job("h.1");
    // The limit is one queued step: this one takes the place, and the next goes beyond it.
    cmStep* first = arrive(j, "first", [](cmStep* s) { s->setTrace(1); });
    cmStep* limited = arrive(j, "limited", [](cmStep* s) {
        s->setTrace(1);
        s->static_reasons = "earlier reason\n";
    });
    // The value has the form of a wait status, with the exit code in the second byte: 0x300
    // shifted right by 8 bits is 3. As 3 is not 0, the step that arrives next can never run.
    first->rc(0x300);
    change(first, Step::STATE_COMPLETED);
    EXPECT_EQ(attribute(j, "first"), "3") << "an exit status of 3";
    cmStep* never = arrive(j, "never", [](cmStep* s) {
        s->setTrace(1);
        s->dependency("first == 0");
        s->setFlag(Step::FLAG_DEPENDENT_STEP);
    });
    RASModule::setDefRASModule(nullptr);

    // rfind() with position 0 matches only at the very start, so this checks that the old reason
    // still comes first and the new one follows it directly.
    EXPECT_EQ(std::string(limited->static_reasons.data()).rfind("earlier reason\nStep h.1.1 not queued; User = ann", 0),
              0u)
        << limited->static_reasons.data();
    EXPECT_EQ(never->state(), Step::STATE_NOTRUN);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string records = text.str();
    EXPECT_NE(records.find("Step h.1.1 state changed Idle(old)->Idle(cur)->NotQueued(new)."), std::string::npos)
        << records;
    EXPECT_NE(records.find(">:Step not queued.>:Reason:>>:Step h.1.1 not queued; User = ann has reached the maximum "
                           "number of job steps allowed in the queue.>>:"),
              std::string::npos)
        << records;
    EXPECT_EQ(records.find("earlier reason"), std::string::npos) << "only the new reason is reported";
    EXPECT_NE(records.find("->Not Run(new)."), std::string::npos) << records;
    EXPECT_NE(records.find(">:Step not run.>:Reason:>>:"), std::string::npos) << records;
    EXPECT_NE(records.find("2544-869 Step h.1.2 was marked"), std::string::npos) << records;
}

TEST_F(QueueStatesTest, OnlyAWaitingStepIsTurnedIntoANotRunStep) {
    start("");
    cmJob* j = job("h.1");
    cmStep* waiting = arrive(j, "waiting");
    cmStep* running = arrive(j, "running");
    runOn(running, 1);
    change(running, Step::STATE_RUNNING);
    // A result of 1 means the step was refused and left as it was; 0 means it was ended as not
    // run. Idle steps are accepted, running ones are not.
    EXPECT_EQ(daemon->remove_step(running), 1);
    EXPECT_EQ(running->state(), Step::STATE_RUNNING);
    EXPECT_EQ(daemon->remove_step(waiting), 0);
    EXPECT_EQ(waiting->state(), Step::STATE_NOTRUN);
    EXPECT_EQ(waiting->rc(), 1002);
    EXPECT_TREES(waiting, kEnded);
    EXPECT_TRUE(logged("Sent JobNotRunCommand to Schedd on node1 for immediate step h.1.0."));
}

// After a cycle every immediate step that got no machines in it is not
// run, with a message saying why when it had none; one that started stays,
// and the list gives back the references it held.
TEST_F(QueueStatesTest, ImmediateStepsThatGotNoMachinesInTheCycleAreNotRun) {
    start("");
    cmJob* j = job("h.1");
    cmStep* waiting = arrive(j, "waiting");
    cmStep* explained = arrive(j, "explained");
    cmStep* running = arrive(j, "running");
    // not run without the list: what the listed steps' references must
    // come back to
    cmStep* control = arrive(j, "control");
    runOn(running, 1);
    change(running, Step::STATE_RUNNING);
    explained->setMessages(string("no free class slot\n"));
    std::vector<int> references;
    for (cmStep* step : {waiting, explained, running}) {
        // Counted before the list's reference is taken. The running step changes no queue, so it
        // must come back to exactly this number. The other two also leave their wait queues, which
        // alters their counts, so they are compared with `control`, which ends the same way
        // without having been listed.
        references.push_back(step->display_ref());
        // The list takes no reference on insertion here: the one it gives back later is taken for
        // it beforehand.
        step->get_ref("void cm::check_new_steps(UiList<string>*)");
        daemon->immediate_steps_list.insert(step);
    }
    daemon->endImmediateStepsNotStarted();
    ASSERT_EQ(daemon->remove_step(control), 0);
    EXPECT_EQ(daemon->immediate_steps_list.size(), 0);
    EXPECT_EQ(waiting->state(), Step::STATE_NOTRUN);
    EXPECT_EQ(explained->state(), Step::STATE_NOTRUN);
    EXPECT_EQ(running->state(), Step::STATE_RUNNING);
    string text;
    EXPECT_NE(std::string(waiting->getMessages(text).data())
                  .find("Step " + std::string(waiting->id().data()) +
                        " was not considered to be run in this scheduling cycle"),
              std::string::npos)
        << text.data();
    // The step had an explanation already, so the general message is not added to it.
    EXPECT_EQ(std::string(explained->getMessages(text).data()), "no free class slot\n");
    for (cmStep* step : {waiting, explained})
        EXPECT_TRUE(logged("Sent JobNotRunCommand to Schedd on node1 for immediate step " +
                           std::string(step->id().data()) + "."));
    EXPECT_FALSE(logged("for immediate step " + std::string(running->id().data())));
    EXPECT_EQ(waiting->display_ref(), control->display_ref());
    EXPECT_EQ(explained->display_ref(), control->display_ref());
    EXPECT_EQ(running->display_ref(), references[2]);
}

}  // namespace

namespace {

// Job queries renumber the queues on their own thread, without the Queues
// lock, while the negotiator files and takes out steps under it.
TEST_F(QueueStatesTest, RenumberingRunsBesideFilingOnAnotherThread) {
    start("");
    cmJob* j = job("h.1");
    std::vector<cmStep*> filed;
    for (const char* name : {"a", "b", "c", "d"}) filed.push_back(arrive(j, name));
    std::atomic<bool> done{false};
    std::thread query([this, &done] {
        while (!done.load()) daemon->update_queue_info();
    });
    for (int round = 0; round < 200; ++round) {
        cmStep* s = filed[round % filed.size()];
        // The Queues lock is taken before the step's own lock, and they are released in the
        // reverse order. Over 200 rounds each of the four steps is taken out and filed again 50
        // times.
        daemon->lockQueues("test");
        s->lock();
        daemon->dequeue_step(s);
        daemon->enqueue_step(s);
        s->unlock();
        daemon->unlockQueues("test");
    }
    // The thread uses `done` by reference, so it is joined before the test can leave. One more
    // renumbering follows, as the last filing may have come after the thread's final pass.
    done = true;
    query.join();
    daemon->update_queue_info();
    // As a set, the positions equal 1 to 4 only if none is given twice and none is left out; which
    // step has which position does not matter.
    std::set<int> positions;
    for (cmStep* s : filed) positions.insert(s->queueIndex());
    EXPECT_EQ(positions, (std::set<int>{1, 2, 3, 4}));
}

// The status walk stops at the first machine whose call answers 0; the
// cluster walk calls once, with no machine.
TEST_F(QueueStatesTest, StatusWalksStopAtAZeroAnswerAndTheClusterWalkCallsOnce) {
    start("");
    // Both machines are marked as having reported, so the walk ends after node1 because of the
    // answer 0 and not because node2 would have been passed over.
    for (cmMachine* m : machines) m->setFlag(cmMachine::COLLECTOR_CONTACT, true);
    std::vector<std::string> visited;
    auto refuse = [](cmMachine* m, void* out) {
        // The cluster walk passes no machine, so the pointer is tested before its name is read.
        static_cast<std::vector<std::string>*>(out)->push_back(m ? m->name.data() : "(none)");
        return 0;
    };
    EXPECT_EQ(daemon->send_status(refuse, &visited), 0);
    EXPECT_EQ(visited, std::vector<std::string>{"node1"});
    visited.clear();
    EXPECT_EQ(daemon->send_cluster_status(refuse, &visited), 0);
    EXPECT_EQ(visited, std::vector<std::string>{"(none)"});
}

}  // namespace

// A step that ends while it migrates, or while its migration order waits
// for the cycle, leaves no migration behind.
TEST_F(QueueStatesTest, AStepThatEndsWhileItMigratesGivesTheMigrationBack) {
    start("");
    struct Case {
        const char* what;
        bool placed;
    };
    for (const Case& c : {Case{"the migration was placed", true}, Case{"the order waits for the cycle", false}}) {
        SCOPED_TRACE(c.what);
        // Both cases share one fixture without a TearDown() between them, so each has a job id of
        // its own.
        cmJob* j = job(c.placed ? "node1.1" : "node1.2");
        cmStep* step = arrive(j, "only");
        runOn(step, 1);
        change(step, Step::STATE_RUNNING);
        // Both cases begin with the request to leave node1; they differ in how far it has got when
        // the step ends.
        step->migrationForWrite().migrate_from.insert(machines[0]->name);
        if (c.placed) {
            Vector<string> from = step->migration().migrate_from, to;
            ASSERT_EQ(step->createMigrationNodes(from, to), 0);
            UiLink<Node>* link = nullptr;
            step->cmGetFirstNode(link, true)->addMachine(machines[1]->name);
            // node2 becomes the second run machine: it is stored at index 1 and num_nodes grows
            // from 1 to 2. Together with the entry in node2's tree and the mark below, the step
            // now occupies the old and the new machine at once.
            step->setRunMachine(step->num_nodes++, machines[1]);
            machines[1]->runningstepstree.enqueue(step);
            step->migration_in_progress = 1;
        } else {
            // The order is put into the shared queue of migrating steps under the Queues lock, and
            // no new machine has been chosen yet.
            daemon->lockQueues("test");
            daemon->enqueue_migrating_step(step);
            daemon->unlockQueues("test");
        }
        step->rc(0);
        change(step, Step::STATE_COMPLETED);
        // The full set also shows that neither node1 nor node2 lists the step any more, so the
        // machine gained by the migration has been given back with the old one.
        EXPECT_TREES(step, kEnded);
        EXPECT_EQ(step->migration().migration_nodes.list.size(), 0);
        EXPECT_EQ(step->migration_in_progress, 0);
        EXPECT_EQ(daemon->migrating_step_path.count(), 0);
    }
}
