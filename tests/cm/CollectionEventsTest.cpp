#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "JobStartFixture.h"
#include "base/OrderSender.h"
#include "config/ClassRules.h"
#include "sdo/CvStream.h"
#include "inbound/HoldCommand.h"
#include "job/CvHoldParms.h"
#include "job/QueryParms.h"
#include "queries/QueryJobs.h"
#include "sdo/Element.h"
#include "util/FileDesc.h"
#include "scheduling/Scheduler.h"
#include "scheduling/TopDog.h"
#include "support/PlainXdr.h"

namespace {

// The schedd's reports as the negotiator thread applies them (the server
// path, Queues and the collection held), and what the collection does with
// them: the starts that waited for a step go out, the others keep an extra
// in line with what is left to wait for. The collection's invariants are
// checked after every event.
class CollectionEventsTest : public HandOverTest {
protected:
    void SetUp() override {
        HandOverTest::SetUp();
        kit.onCode(JobPreemptCmd, PeerReply::acknowledge(1));
    }
    void TearDown() override {
        if (SchedulingState* state = scheduling::state()) state->persistent_top_dogs.resize(0);
        HandOverTest::TearDown();
    }

    // A report's second phase, as the negotiator thread runs it.
    void apply(void (*work)(cmStep*), cmStep* s, const char* what) {
        endOfCycle();
        lockCycle();
        work(s);
        consistent(what);
        unlockCycle();
    }
    void completed(cmStep* s) {
        apply(JobCompletedCommand::do_work, s, "the completion");
        awaitReleased(s);
    }
    void awaitStartOrders(int n) {
        for (int i = 0; i < test_support::scaledMs(10000) && ordersAtSchedd(JobStartCmd) < n; ++i) usleep(1000);
        EXPECT_EQ(ordersAtSchedd(JobStartCmd), n);
    }
    // The preempt order for `id` reached the schedd.
    bool preemptOrderFor(const std::string& id) {
        for (int i = 0; i < test_support::scaledMs(10000); ++i) {
            for (const auto& t : kit.received()) {
                if (t->code != JobPreemptCmd) continue;
                plain_xdr::Reader r(t->payload.bytes);
                std::string got;
                if (r.text(got) && got == id) return true;
            }
            usleep(1000);
        }
        return false;
    }
    StartingCMStepContainer* onlyStart() {
        EXPECT_EQ(collection->startingStepCount(), 1u);
        return collection->startingStepCount() == 1 ? *collection->startingStepsBegin() : nullptr;
    }
    bool onFloatingList(cmStep* s) {
        Scheduler* scheduler = daemon->the_scheduler;
        scheduler->step_FR_list_lock.p();
        bool found = false;
        UiList<cmStep>::cursor_t at = nullptr;
        for (cmStep* x = scheduler->step_FR_list.next(at); x; x = scheduler->step_FR_list.next(at))
            found = found || x == s;
        scheduler->step_FR_list_lock.v();
        return found;
    }
    // The wait list of every step in the answer to a query of all jobs, as
    // the query command reads it.
    std::map<std::string, std::vector<std::string>> queriedWaitLists() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        FileDesc client_fd(fds[0]), server_fd(fds[1]);
        QueryParms parms(CMD_FROM_USER);
        parms.setFlag(QUERY_ALL);
        CvStream client(&client_fd, XDR_ENCODE);
        EXPECT_TRUE(client.route(static_cast<Element&>(parms)));
        EXPECT_TRUE(client.endofrecord(TRUE));
        std::map<std::string, std::vector<std::string>> lists;
        std::thread reader([&] {
            client.decode();
            for (;;) {
                Element* e = nullptr;
                if (!Element::route_decode(client, e) || !e) break;
                auto* job = dynamic_cast<Job*>(e);
                if (!job) {
                    discard_new_element(e);
                    break;
                }
                UiLink<JobStep>* link = nullptr;
                for (JobStep* js = job->getFirstJobStep(link); js; js = job->getNextJobStep(link)) {
                    auto* step = dynamic_cast<Step*>(js);
                    if (!step) continue;
                    std::vector<std::string>& ids = lists[step->id().data()];
                    for (int i = 0; i < step->preemptWaitList().size(); ++i)
                        ids.push_back(step->preemptWaitList()[i].data());
                }
                discard_new_element(job);
            }
        });
        CvStream server(&server_fd, XDR_DECODE);
        server.set_route_flag(QueryJobsCmd);
        QueryJobs q(server, nullptr);
        q.set_thread_control();
        q.do_command();
        reader.join();
        return lists;
    }
    // A placed step of a job of its own, which the job query answers.
    cmStep* placedJobStep(const char* job_id, int machine) {
        auto* job = new cmJob;
        job->get_ref("test");
        job->id(job_id);
        jobs.push_back(job);
        StepSpec spec{std::string(job_id) + ".0"};
        spec.job = job;
        cmStep* s = addStep(spec);
        job->job_new();
        place(s, placement({{machine}}, true));
        return s;
    }
    // A placed step entered as a waiting start by hand.
    StartingCMStepContainer* enterStart(cmStep* s) {
        lockCycle();
        auto* entry = new StartingCMStepContainer(s);
        collection->insertStartingCMStepContainer(entry);
        s->_waitingOnIdleQueue = true;
        unlockCycle();
        return entry;
    }
};

// A start waits on two running steps it preempts. The first one ends: the
// start gives its extra back and books it again, now in space 0 and with
// one dependency less, and nothing goes out; the ended step leaves the
// floating-resource list. The second ends: the start goes out, once. Run
// to its end, the start leaves every real and virtual amount where the
// test began.
TEST_F(CollectionEventsTest, AnEndedDirectDependencyReleasesItsStartOnlyWhenItWasTheLast) {
    const std::vector<long> before = amounts();
    cmStep* first = runningStep("e1", 0);
    cmStep* second = runningStep("e2", 1);
    EXPECT_TRUE(onFloatingList(first));
    cmStep* s = placedStep("e3", 0);
    EXPECT_EQ(handOver(s, {first, second}), 0);
    StartingCMStepContainer* entry = onlyStart();
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(preemptOrderFor("e1"));
    ASSERT_TRUE(preemptOrderFor("e2"));

    completed(first);
    ASSERT_EQ(onlyStart(), entry);
    EXPECT_EQ(entry->directPreemptDependenceStepList.size(), 1u);
    EXPECT_TRUE(entry->extra_booked);
    EXPECT_EQ(entry->extra_first, 0);
    EXPECT_EQ(entry->extra_last, 0);
    EXPECT_FALSE(s->_waiting_on_steps_uptodate);
    EXPECT_EQ(s->state(), Step::STATE_IDLE);
    EXPECT_EQ(collection->findPreemptPendingStep(first), collection->preemptPendingStepsEnd());
    EXPECT_FALSE(onFloatingList(first));
    EXPECT_TRUE(logged("BF PR: terminateSuccessEventHandler(e1)")) << sink.text();
    EXPECT_TRUE(logged("BF PR:   located step e1 state Completed in preempt pending list")) << sink.text();
    EXPECT_EQ(ordersAtSchedd(JobStartCmd), 2);

    completed(second);
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(collection->preemptPendingStepCount(), 0u);
    EXPECT_TRUE(sent(s)) << Step::stateName(s->state());
    awaitStartOrders(3);
    awaitStarting(s);
    runAndComplete(s);
    EXPECT_EQ(amounts(), before);
    EXPECT_EQ(ordersAtSchedd(JobStartCmd), 3);
}

// The per-cycle pass folds a preemption the start still counted as not
// done into a smaller extra, and starts what waits for nothing any more.
TEST_F(CollectionEventsTest, ThePerCyclePassFoldsCompletedPreemptionsIntoTheStarts) {
    cmStep* first = runningStep("f1", 0);
    cmStep* second = runningStep("f2", 1);
    cmStep* s = placedStep("f3", 0);
    EXPECT_EQ(handOver(s, {first, second}), 0);
    auto perCycle = [&] {
        endOfCycle();
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->lockQueues("test");
        collection->removePreemptSuccessCMSteps();
        daemon->unlockQueues("test");
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        collection->locksem();
        consistent("the per-cycle pass");
        collection->unlocksem();
    };
    (*collection->findPreemptPendingStep(first))->marked_preempted = true;
    s->_waiting_on_steps_uptodate = true;
    perCycle();
    StartingCMStepContainer* entry = onlyStart();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->directPreemptDependenceStepList.size(), 1u);
    EXPECT_TRUE(entry->extra_booked);
    EXPECT_EQ(entry->extra_last, 0) << "booked again in space 0";
    EXPECT_FALSE(s->_waiting_on_steps_uptodate);
    EXPECT_EQ(collection->findPreemptPendingStep(first), collection->preemptPendingStepsEnd());
    EXPECT_TRUE(logged("BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS"));

    (*collection->findPreemptPendingStep(second))->marked_preempted = true;
    perCycle();
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(collection->preemptPendingStepCount(), 0u);
    EXPECT_TRUE(sent(s)) << Step::stateName(s->state());
}

struct BalanceCase {
    const char* what;
    int method;      // how the start's rule preempts the steps it waits on
    int preempted;   // steps the start preempts
};

// The start is of class high, whose rule preempts the batch steps it
// waits on by the row's method; m0..m2 run both classes.
class PreemptBalanceTest : public CollectionEventsTest, public ::testing::WithParamInterface<BalanceCase> {
protected:
    PreemptBalanceTest() {
        const char* name = GetParam().method == CV_PREEMPT_VACATE   ? "VACATE"
                           : GetParam().method == CV_PREEMPT_REMOVE ? "REMOVE"
                                                                    : "SUSPEND";
        extra_config = std::string("class high {\n PREEMPT_CLASS = batch:ALL:") + name + "\n}\n";
        machine_classes = "C:batch:3:0:0 C:high:3:0:0";
    }
    void SetUp() override {
        CollectionEventsTest::SetUp();
        kit.onCode(JobTerminateCmd, PeerReply::acknowledge(1));
    }
    // The order for `id` reached the schedd: a preempt order, or a
    // terminate order of `type`.
    bool orderFor(const std::string& id, int method) {
        if (method == CV_PREEMPT_SUSPEND) return preemptOrderFor(id);
        const int type = method == CV_PREEMPT_VACATE ? TERMINATE_BY_VACATE : TERMINATE_BY_REMOVE;
        for (int i = 0; i < test_support::scaledMs(10000); ++i) {
            for (const auto& t : kit.received()) {
                if (t->code != JobTerminateCmd) continue;
                plain_xdr::Reader r(t->payload.bytes);
                std::string got, requester;
                int number = -1;
                if (r.text(got) && r.text(requester) && r.integer(number) && got == id && number == type) return true;
            }
            usleep(1000);
        }
        return false;
    }
};

// A start that preempts one or two running steps, by suspending, vacating
// or removing them, goes out when the schedd's report on the last of them
// comes; it runs to its end. The suspended steps resume and the vacated
// ones are placed and started again, and run to their ends. Every real and
// virtual amount is back where it started and no step is left preempt
// pending, starting or in the collection.
TEST_P(PreemptBalanceTest, PreemptedStepsReleaseTheirStartAndEverythingBalances) {
    const BalanceCase& c = GetParam();
    const std::vector<long> before = amounts();
    std::vector<cmStep*> victims;
    for (int k = 0; k < c.preempted; ++k) victims.push_back(runningStep(("v" + std::to_string(k)).c_str(), k));
    int starts = c.preempted;
    StepSpec spec{"vs"};
    spec.cls = "high";
    spec.scratch = 2;
    spec.licence = 1;
    cmStep* s = addStep(spec);
    place(s, placement({{0}}, true));
    EXPECT_EQ(handOver(s, victims), 0);
    const Step::state_code pending = c.method == CV_PREEMPT_SUSPEND  ? Step::STATE_PREEMPT_PENDING
                                     : c.method == CV_PREEMPT_VACATE ? Step::STATE_VACATE_PENDING
                                                                     : Step::STATE_REMOVE_PENDING;
    for (cmStep* v : victims) {
        ASSERT_TRUE(orderFor(v->id().data(), c.method)) << v->id().data();
        EXPECT_EQ(v->state(), pending) << Step::stateName(v->state());
    }
    for (size_t k = 0; k < victims.size(); ++k) {
        cmStep* v = victims[k];
        switch (c.method) {
            case CV_PREEMPT_SUSPEND:
                apply(JobPreemptedInboundTransaction::do_work, v, "the preemption");
                EXPECT_EQ(v->state(), Step::STATE_PREEMPTED);
                break;
            case CV_PREEMPT_VACATE:
                apply(JobVacatedCommand::do_work, v, "the vacate");
                awaitReleased(v);
                EXPECT_EQ(v->state(), Step::STATE_IDLE);
                break;
            default:
                apply(JobRemovedCommand::do_work, v, "the removal");
                awaitReleased(v);
                // A removal that was asked for ends as canceled.
                EXPECT_EQ(v->state(), Step::STATE_CANCELED);
                break;
        }
        const bool last = k + 1 == victims.size();
        EXPECT_EQ(collection->startingStepCount(), last ? 0u : 1u);
        if (!last) {
            EXPECT_FALSE(s->_waiting_on_steps_uptodate);
        }
    }
    EXPECT_EQ(collection->preemptPendingStepCount(), 0u);
    awaitStartOrders(++starts);
    awaitStarting(s);
    runAndComplete(s);
    for (size_t k = 0; k < victims.size(); ++k) {
        cmStep* v = victims[k];
        if (c.method == CV_PREEMPT_SUSPEND) {
            EXPECT_EQ(handOver(v), 1);
            ASSERT_NE(kit.waitFor(JobResumeCmd, test_support::scaledMs(10000)), nullptr);
            apply(JobResumedInboundTransaction::do_work, v, "the resume");
            ASSERT_EQ(v->state(), Step::STATE_RUNNING);
            completed(v);
        } else if (c.method == CV_PREEMPT_VACATE) {
            // Placed afresh by a later cycle, where it ran.
            place(v, placement({{static_cast<int>(k)}}, true));
            EXPECT_EQ(handOver(v), 1);
            awaitStartOrders(++starts);
            awaitStarting(v);
            runAndComplete(v);
        }
    }
    EXPECT_EQ(amounts(), before);
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(collection->preemptPendingStepCount(), 0u);
    for (cmStep* v : victims)
        EXPECT_EQ(v->state(), c.method == CV_PREEMPT_REMOVE ? Step::STATE_CANCELED : Step::STATE_COMPLETED);
    EXPECT_EQ(s->state(), Step::STATE_COMPLETED);
}

INSTANTIATE_TEST_SUITE_P(Methods, PreemptBalanceTest,
                         ::testing::Values(BalanceCase{"SuspendOne", CV_PREEMPT_SUSPEND, 1},
                                           BalanceCase{"SuspendTwo", CV_PREEMPT_SUSPEND, 2},
                                           BalanceCase{"VacateOne", CV_PREEMPT_VACATE, 1},
                                           BalanceCase{"VacateTwo", CV_PREEMPT_VACATE, 2},
                                           BalanceCase{"RemoveOne", CV_PREEMPT_REMOVE, 1},
                                           BalanceCase{"RemoveTwo", CV_PREEMPT_REMOVE, 2}),
                         [](const ::testing::TestParamInfo<BalanceCase>& info) { return std::string(info.param.what); });

// A start waits on a step that is vacated and on one that is removed: the
// schedd's vacated and removed reports release it; it runs to its end, the
// vacated step is placed and started again and runs to its own. Every real
// and virtual amount is back where it started and nothing is left in the
// collection.
TEST_F(CollectionEventsTest, VacatedAndRemovedDependenciesReleaseTheirStartAndEverythingBalances) {
    const std::vector<long> before = amounts();
    cmStep* vacated = runningStep("y1", 0);
    cmStep* removed = runningStep("y2", 1);
    cmStep* s = placedStep("y3", 0);
    EXPECT_EQ(handOver(s, {vacated, removed}), 0);
    apply(JobVacatedCommand::do_work, vacated, "the vacate");
    awaitReleased(vacated);
    EXPECT_EQ(vacated->state(), Step::STATE_IDLE);
    EXPECT_EQ(collection->startingStepCount(), 1u);
    apply(JobRemovedCommand::do_work, removed, "the removal");
    awaitReleased(removed);
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(collection->preemptPendingStepCount(), 0u);
    awaitStartOrders(3);
    awaitStarting(s);
    runAndComplete(s);
    place(vacated, placement({{0}}, true));
    EXPECT_EQ(handOver(vacated), 1);
    awaitStartOrders(4);
    awaitStarting(vacated);
    runAndComplete(vacated);
    EXPECT_EQ(amounts(), before);
}

// A step that three starts only count on ends. The one that waited for
// nothing else goes out, the other two still wait for another step and
// have their wait lists marked stale, and the ended step's entry is gone.
TEST_F(CollectionEventsTest, AnEndedIndirectDependencyStartsTheStartsThatWaitedForNothingElse) {
    cmStep* shared = runningStep("x1", 0);
    cmStep* other = runningStep("x2", 1);
    cmStep* a = placedStep("x3", 0);
    cmStep* b = placedStep("x4", 1);
    cmStep* c = placedStep("x5", 2);
    EXPECT_EQ(handOver(a, {}, {shared}), 0);
    EXPECT_EQ(handOver(b, {}, {shared, other}), 0);
    EXPECT_EQ(handOver(c, {}, {other, shared}), 0);
    ASSERT_EQ(collection->startingStepCount(), 3u);
    EXPECT_EQ((*collection->findPreemptPendingStep(shared))->indirectPreemptorStepList.size(), 3u);
    for (cmStep* s : {b, c}) s->_waiting_on_steps_uptodate = true;

    completed(shared);
    EXPECT_TRUE(sent(a)) << Step::stateName(a->state());
    EXPECT_EQ(collection->startingStepCount(), 2u);
    for (cmStep* s : {b, c}) {
        EXPECT_EQ(s->state(), Step::STATE_IDLE);
        EXPECT_FALSE(s->_waiting_on_steps_uptodate) << s->id().data();
    }
    EXPECT_EQ(collection->findPreemptPendingStep(shared), collection->preemptPendingStepsEnd());
    EXPECT_EQ(other->state(), Step::STATE_RUNNING) << "a step only counted on is not preempted";

    completed(other);
    EXPECT_TRUE(sent(b)) << Step::stateName(b->state());
    EXPECT_TRUE(sent(c)) << Step::stateName(c->state());
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(collection->preemptPendingStepCount(), 0u);
    awaitStartOrders(5);
}

// A user hold on a start that waits in the collection, and a schedd that
// goes down under one, take the start out: its extra comes back and its
// placement is undone, so nothing is left booked for a step that is not
// going to start.
TEST_F(CollectionEventsTest, AHeldStartAndOneWhoseScheddWentDownLeaveTheCollection) {
    struct Hold : HoldCommand {
        using HoldCommand::HoldCommand;
        void hold(cmStep* s) {
            CmdT = CV_HOLD_USER;
            process_step(s);
        }
    };
    // The hold tells the schedd of the step's new flags.
    kit.onCode(JobFlagsCmd, PeerReply::acknowledge(1));
    for (const char* how : {"hold", "schedd down"}) {
        SCOPED_TRACE(how);
        cmStep* s = placedStep(how[0] == 'h' ? "o1" : "o2", 1);
        s->might_be_preempted = true;
        const std::vector<long> before = amounts();
        EXPECT_EQ(handOver(s), 0);
        ASSERT_EQ(collection->startingStepCount(), 1u);
        endOfCycle();
        if (how[0] == 'h') {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            FileDesc a(fds[0]), b(fds[1]);
            CvStream stream(&a, XDR_DECODE);
            Hold hold(stream, nullptr);
            daemon->lockQueues("test");
            hold.hold(s);
            daemon->unlockQueues("test");
            EXPECT_TRUE(s->flags() & Step::FLAG_USER_HOLD);
        } else {
            daemon->lockQueues("test");
            lockMachineWrite(schedd->machine_lock(), schedd->name.data(), "test", __LINE__);
            schedd->schedd_down();
            unlockMachine(schedd->machine_lock(), schedd->name.data(), "test", __LINE__);
            daemon->unlockQueues("test");
            schedd->setFlag(cmMachine::SCHEDD_UP, true);
        }
        collection->locksem();
        consistent(how);
        collection->unlocksem();
        EXPECT_EQ(collection->startingStepCount(), 0u);
        EXPECT_EQ(s->num_nodes, 0);
        EXPECT_FALSE(s->_waitingOnIdleQueue);
        EXPECT_TRUE(logged(std::string("BF PR: terminateSuccessEventHandler(") + s->id().data() + ")"));
        EXPECT_EQ(amounts(), before);
    }
}

// A waiting start whose own step is reported preempted leaves the
// collection; its placement is undone only when its preemption did not
// give its resources back already.
TEST_F(CollectionEventsTest, AStartWhoseStepIsPreemptedLeavesAndItsPlacementGoesUnlessGivenBack) {
    for (bool given_back : {false, true}) {
        SCOPED_TRACE(given_back ? "resources preempted" : "resources held");
        cmStep* s = placedStep(given_back ? "q2" : "q1", 1);
        ASSERT_GT(s->num_nodes, 0);
        enterStart(s);
        changeState(s, Step::STATE_PREEMPTED);
        s->resources_preempted = given_back;
        lockCycle();
        s->lock();
        collection->preemptSuccessEventHandler(s);
        s->unlock();
        consistent("the preemption");
        unlockCycle();
        EXPECT_EQ(collection->startingStepCount(), 0u);
        EXPECT_FALSE(s->_waitingOnIdleQueue);
        EXPECT_EQ(s->num_nodes > 0, given_back);
        EXPECT_TRUE(logged(std::string("BF PR:   located step ") + s->id().data() + " state Preempted in starting list"))
            << sink.text();
        s->resources_preempted = false;
    }
}

// A persistent top dog that ends while idle loses its placement and its
// place on the list, which the last entry takes.
TEST_F(CollectionEventsTest, APersistentTopDogEndingWhileIdleLeavesTheList) {
    cmStep* s = placedStep("t1", 0);
    cmStep* other = placedStep("t2", 1);
    TopDog mine(s), kept(other);
    mine._persistent = kept._persistent = true;
    s->top_dog_obj = &mine;
    SimpleVector<TopDog*>& list = scheduling::state()->persistent_top_dogs;
    list.insert(&mine);
    list.insert(&kept);
    lockCycle();
    s->lock();
    EXPECT_EQ(collection->terminateSuccessEventHandler(s), collection->startingStepsEnd());
    s->unlock();
    unlockCycle();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0], &kept);
    EXPECT_FALSE(mine._persistent);
    EXPECT_EQ(s->top_dog_obj, nullptr);
    EXPECT_EQ(s->num_nodes, 0) << "its placement is undone";
    EXPECT_GT(other->num_nodes, 0);
    EXPECT_TRUE(logged("BF PR:   located step t1 on the list of persistent top-dogs"));
}

// A start that must give way while its own start is still on its way goes
// on the to-be-preempted vector; the report that it started preempts it
// at once. A start report for a step not on the vector does nothing.
TEST_F(CollectionEventsTest, AStartedStepOnTheToBePreemptedVectorIsPreemptedAtOnce) {
    cmStep* s = placedStep("w1", 0);
    EXPECT_EQ(handOver(s), 1);
    awaitStarting(s);
    StartingCMStepContainer* entry = enterStart(s);
    lockCycle();
    collection->preemptStartingCMStep(entry);
    consistent("the withdrawal");
    unlockCycle();
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(collection->toBePreemptedStepCount(), 1u);
    EXPECT_EQ(s->state(), Step::STATE_STARTING);

    cmStep* bystander = placedStep("w2", 1);
    EXPECT_EQ(handOver(bystander), 1);
    awaitStarting(bystander);
    apply(JobStartedCommand::do_work, bystander, "a start not on the vector");
    EXPECT_EQ(collection->toBePreemptedStepCount(), 1u);

    apply(JobStartedCommand::do_work, s, "the start");
    EXPECT_EQ(collection->toBePreemptedStepCount(), 0u);
    EXPECT_EQ(s->state(), Step::STATE_PREEMPT_PENDING);
    EXPECT_TRUE(logged("BF PR: startSuccessEventHandler() will preempt w1")) << sink.text();
    EXPECT_TRUE(preemptOrderFor("w1"));
    lockCycle();
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(s));
    unlockCycle();
}

// A held start withdrawn because it must give way, its extra given back by
// the caller as the scheduler does, leaves every virtual amount as it was.
TEST_F(CollectionEventsTest, AWithdrawnStartWhoseExtraIsGivenBackLeavesTheAmounts) {
    cmStep* s = placedStep("g1", 2);
    s->might_be_preempted = true;
    const std::vector<long> before = amounts();
    EXPECT_EQ(handOver(s), 0);
    StartingCMStepContainer* entry = onlyStart();
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(amounts(), before);
    lockCycle();
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(entry, nullptr);
    collection->preemptStartingCMStep(entry);
    consistent("the withdrawal");
    unlockCycle();
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_EQ(amounts(), before);
    EXPECT_EQ(s->state(), Step::STATE_IDLE);
}

// ---- stuck starts, wait lists and the dump ----

// A start is stuck after more than 1800 seconds: it gives its extra back
// and leaves, its placement is undone and its waiting mark cleared, and
// the next cycle places and starts it afresh.
TEST_F(CollectionEventsTest, AStuckStartIsDroppedAndTheStepIsPlacedAgain) {
    printer.setFlags(printer.flags() | D_SCHED);
    cmStep* s = placedStep("k1", 1);
    s->might_be_preempted = true;
    const std::vector<long> before = amounts();
    EXPECT_EQ(handOver(s), 0);
    const long created = (*collection->startingStepsBegin())->creationTime;
    clock.advance(1800 * 1000);
    collection->removeStuckStartingCMSteps();
    EXPECT_EQ(collection->startingStepCount(), 1u) << "1800 seconds is not stuck yet";
    clock.advance(1000);
    collection->removeStuckStartingCMSteps();
    EXPECT_EQ(collection->startingStepCount(), 0u);
    EXPECT_TRUE(logged("BF PR:   removing stuck starting step k1 (created=" + std::to_string(created) +
                       ", now=" + std::to_string(created + 1801) + ", diff=1801, max=1800)"))
        << sink.text();
    EXPECT_EQ(amounts(), before);
    EXPECT_FALSE(s->_waitingOnIdleQueue) << "the walk would pass over it for ever";
    EXPECT_EQ(s->num_nodes, 0) << "the kept placement is undone";
    EXPECT_EQ(s->state(), Step::STATE_IDLE);

    // The next cycle's decision places it afresh and starts it.
    s->might_be_preempted = false;
    s->stepVars().wallClockLimit.set(600, 600);  // the backfill scheduler places limited steps only
    endOfCycle();
    dynamic_cast<Hard*>(daemon->the_scheduler)->do_dispatching();
    EXPECT_TRUE(logged("BF PR: do_dispatching considering k1")) << sink.text();
    awaitStartOrders(1);
    EXPECT_EQ(collection->startingStepCount(), 0u);
}

// The wait list names the steps the start preempts itself, not those it
// only counts on; a step that is not starting has an empty, current list.
// The job query rebuilds a stale list and answers it.
TEST_F(CollectionEventsTest, TheWaitListNamesTheDirectDependenciesOnly) {
    std::vector<cmStep*> direct{runningStep("l1", 0), runningStep("l2", 1)};
    std::vector<cmStep*> indirect{runningStep("l3", 2), runningStep("l4", 0), runningStep("l5", 1)};
    cmStep* s = placedStep("l6", 2);
    EXPECT_EQ(handOver(s, direct, indirect), 0);
    collection->locsemread();
    s->lock();
    EXPECT_EQ(collection->buildPreemptWaitList(s), 2);
    s->unlock();
    EXPECT_TRUE(s->_waiting_on_steps_uptodate);
    ASSERT_EQ(s->waitingOnSteps().size(), 2);
    EXPECT_STREQ(s->waitingOnSteps()[0].data(), "l1");
    EXPECT_STREQ(s->waitingOnSteps()[1].data(), "l2");
    cmStep* running = indirect[0];
    running->_waiting_on_steps_uptodate = false;
    running->lock();
    EXPECT_EQ(collection->buildPreemptWaitList(running), 0);
    running->unlock();
    collection->unlocksem();
    EXPECT_EQ(running->waitingOnSteps().size(), 0);
    EXPECT_TRUE(running->_waiting_on_steps_uptodate);

    lockCycle();
    collection->removeStuckStartingCMStep(collection->startingStepsBegin());
    while (collection->preemptPendingStepCount() > 0)
        collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
    unlockCycle();
}

// The job query rebuilds the wait list that the collection marked stale and
// answers it with the step; a step that waits for nothing carries none.
TEST_F(CollectionEventsTest, TheJobQueryAnswersAStartsWaitList) {
    std::vector<cmStep*> direct{runningStep("n1", 0), runningStep("n2", 1)};
    cmStep* counted = runningStep("n3", 2);
    cmStep* s = placedJobStep("nq", 2);
    cmStep* idle = placedJobStep("ni", 1);
    EXPECT_EQ(handOver(s, direct, {counted}), 0);
    EXPECT_FALSE(s->_waiting_on_steps_uptodate);
    std::map<std::string, std::vector<std::string>> lists = queriedWaitLists();
    EXPECT_EQ(lists["nq.0"], (std::vector<std::string>{"n1", "n2"}));
    EXPECT_TRUE(lists.count(idle->id().data()));
    EXPECT_TRUE(lists[idle->id().data()].empty());
    EXPECT_TRUE(s->_waiting_on_steps_uptodate);

    // Its start gone, the step answers an empty list.
    lockCycle();
    collection->removeStuckStartingCMStep(collection->startingStepsBegin());
    while (collection->preemptPendingStepCount() > 0)
        collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
    unlockCycle();
    lists = queriedWaitLists();
    EXPECT_TRUE(lists["nq.0"].empty());
}

// The dump: the two headings and the preempt-pending entries always; the
// starting entries with their dependencies only under D_SCHED or D_CM,
// where an entry reached through a start shows under it and in the set.
TEST_F(CollectionEventsTest, TheCollectionDumpShowsStartsOnlyUnderItsCategories) {
    cmStep* victim = runningStep("p1", 0);
    cmStep* s = placedStep("p2", 1);
    EXPECT_EQ(handOver(s, {victim}), 0);
    const char* pending = "BF PR:     p1 in state Preempt Pending\n";
    for (uint64_t flags : {uint64_t(D_ALWAYS), uint64_t(D_ALWAYS | D_CM)}) {
        printer.setFlags(flags);
        sink.clear();
        collection->locsemread();
        collection->print();
        collection->unlocksem();
        const bool starts = flags & D_CM;
        EXPECT_EQ(sink.count("BF PR: StartingSet: \n"), 1) << sink.text();
        EXPECT_EQ(sink.count("BF PR: PreemptPendingSet: \n"), 1);
        EXPECT_EQ(sink.count(pending), starts ? 2 : 1) << sink.text();
        EXPECT_EQ(sink.count("BF PR:        Direct preemptor step:   p2\n"), starts ? 2 : 1);
        EXPECT_EQ(logged("BF PR: starting step p2 in Idle\n"), starts) << sink.text();
        EXPECT_EQ(logged("BF PR:   direct dep list:\n"), starts);
    }
    lockCycle();
    collection->removeStuckStartingCMStep(collection->startingStepsBegin());
    collection->destroyPreemptPendingStep(collection->findPreemptPendingStep(victim));
    unlockCycle();
}

}  // namespace
