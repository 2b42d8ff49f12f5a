#ifndef CORV_TESTS_CM_JOBSTARTFIXTURE_H
#define CORV_TESTS_CM_JOBSTARTFIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "PeerKit.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "booking/PreemptResourcesTracker.h"
#include "config/CvMCluster.h"
#include "inbound/JobStateReports.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/SchedStructs.h"
#include "steps/cmJob.h"
#include "thread/RASModule.h"
#include "util/VirtualSpaces.h"

// Placed steps of the backfill scheduler taken through the collection's
// dispatch to a recording schedd, on machines "m0".."m2" of the server
// path. Every test leaves the collection empty and its invariants hold
// after each step (`consistent`).
class JobStartDispatchTest : public HoldAndDeferFixture {
protected:
    JobStartDispatchTest() { scheduler_kind = "BACKFILL"; }
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        collection = JobStartPreemptCollection::theInstance();
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(4);
        for (int v = 0; v < 4; v++) vs.setTimeAtVirtualSpace(v, clock.now().tv_sec + 60 * v);
        vs.setCurrentVirtualSpace(1);
        vs.setLastInterferingVirtualSpace(2);
        for (const char* name : {"m0", "m1", "m2"})
            addMachine({name, "S:3:0 " + machine_classes, "", false, 100, std::string("A:en0:ethernet:") + name + ":0:1:0"});
        ASSERT_EQ(kit.listenUnix(dir + "/schedd"), 0);
        for (AllCommands code : {JobStartCmd, JobResumeCmd}) kit.onCode(code, PeerReply::acknowledge(1));
        shutdown_machine_queues();
        MachineQueue* q = machine_queue(schedd, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string((dir + "/schedd").c_str()));
        q->setRetryDelay(1);
    }
    void TearDown() override {
        EXPECT_EQ(collection->startingStepCount(), 0u);
        lockCycle();
        while (collection->startingStepCount() > 0)
            collection->removeStartingCMStep(*collection->startingStepsBegin(), collection->startingStepsBegin());
        while (collection->preemptPendingStepCount() > 0)
            collection->destroyPreemptPendingStep(collection->preemptPendingStepsBegin());
        unlockCycle();
        for (cmStep* s : steps) {
            Hard::keepPlacementForStart(s, nullptr);
            daemon->wallclockhardqueue.dequeue(s);
            daemon->wallclocksoftqueue.dequeue(s);
        }
        for (Accumulator* a : placements) a->rel_ref("test");
        placements.clear();
        drainCpuAssignments();
        for (cmJob* j : jobs) {
            for (cmStep* s : steps)
                if (s->cm_job == j) s->cm_job = nullptr;
            j->rel_ref("test");
        }
        jobs.clear();
        HoldAndDeferFixture::TearDown();
    }

    // What the dispatching cycle holds around a dispatch: the server path,
    // Queues and the collection, in that order.
    void lockCycle() {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->lockQueues("test");
        collection->locksem();
    }
    void unlockCycle() {
        collection->unlocksem();
        daemon->unlockQueues("test");
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }
    // One dispatch of `step` as the cycle makes it.
    int dispatch(cmStep* step) {
        lockCycle();
        lockStepReadToPromote(&step->stepLock(), step->id().data(), "test", __LINE__);
        const int orders = collection->dispatchStartCMStepTransaction(step);
        // The caller's promotable hold is as it was (the schedd's answer may
        // read the step meanwhile).
        EXPECT_GE(step->stepLock().readerCount(), 1);
        unlockStep(&step->stepLock(), step->id().data(), "test", __LINE__);
        consistent("the dispatch");
        unlockCycle();
        return orders;
    }
    void consistent(const char* after) {
        std::string all;
        for (const std::string& p : collection->consistencyProblems()) all += p + "; ";
        EXPECT_TRUE(all.empty()) << "after " << after << ": " << all;
    }

    // A placement of one run list per node: the machine numbers, one task
    // each, with CPU 1 as the usage when `cpus`.
    Accumulator* placement(const std::vector<std::vector<int>>& per_node, bool cpus, bool chained = false) {
        auto* acc = new Accumulator(static_cast<int>(per_node.size()));
        if (!chained) {
            acc->get_ref("test");
            placements.push_back(acc);
        }
        for (size_t n = 0; n < per_node.size(); ++n)
            for (int i : per_node[n]) {
                auto* ma = new Machine_Allocation;
                ma->cm_machine = machines[static_cast<size_t>(i)];
                ma->num_tasks = 1;
                if (cpus) {
                    auto* cpu = new CpuUsage;
                    cpu->cpuBArray += 1;
                    std::vector<CpuUsage*> one{cpu};
                    ma->addUsages(one.begin(), one.end(), 1, 0);
                }
                ma->get_ref("test");
                acc->run_list[n].insert_last(ma);
            }
        return acc;
    }
    // The step placed as the scheduling attempt leaves it: its placement
    // written into it, and kept for the start with `keep`.
    void place(cmStep* step, Accumulator* acc, bool keep = false) {
        lockStepReadToPromote(&step->stepLock(), step->id().data(), "test", __LINE__);
        hard->virtual_assign_step(step, acc);
        unlockStep(&step->stepLock(), step->id().data(), "test", __LINE__);
        if (keep) Hard::keepPlacementForStart(step, acc);
    }
    cmStep* placedStep(const char* id, int machine = 0) {
        StepSpec spec{id};
        spec.scratch = 2;
        spec.licence = 1;
        cmStep* step = addStep(spec);
        place(step, placement({{machine}}, true));
        return step;
    }
    // Three steps of one coscheduled job, each placed on its own machine.
    std::vector<cmStep*> coscheduledSet(const char* job_id, int count) {
        auto* job = new cmJob;
        job->get_ref("test");
        job->id(job_id);
        jobs.push_back(job);
        std::vector<cmStep*> members;
        Accumulator* first = nullptr;
        Accumulator* previous = nullptr;
        for (int k = 0; k < count; ++k) {
            StepSpec spec{std::string(job_id) + "." + std::to_string(k)};
            spec.job = job;
            cmStep* s = addStep(spec);
            s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
            members.push_back(s);
            Accumulator* acc = placement({{k}}, true, k > 0);
            if (previous) previous->nextAccumulator(acc);
            else first = acc;
            previous = acc;
        }
        // One more step to come keeps the job active after the set ends:
        // the inactive queue's thread never takes it while the test looks.
        job->job_new();
        // The set's placement is one chain, one placement per step.
        place(members[0], first);
        return members;
    }

    // A step that some start waits on; it stays filed where it was, as
    // only its state matters to the collection.
    cmStep* victim(const char* id, Step::state_code state = Step::STATE_RUNNING) {
        cmStep* s = addStep({id});
        s->lock();
        s->state(state);
        s->unlock();
        return s;
    }
    // The start went out: PENDING, or STARTING once its schedd's answer
    // came in.
    static bool sent(cmStep* s) {
        s->lockRead();
        const Step::state_code state = s->state();
        s->unlock();
        return state == Step::STATE_PENDING || state == Step::STATE_STARTING;
    }
    // No one keeps the step: its write lock can be had within the bound
    // (the schedd's answers hold it only briefly).
    static bool free(cmStep* s) {
        for (int i = 0; i < test_support::scaledMs(10000); ++i) {
            if (s->tryLock()) {
                s->unlock();
                return true;
            }
            usleep(1000);
        }
        return false;
    }
    // The schedd's answer to the start order has been applied.
    void awaitStarting(cmStep* s) {
        for (int i = 0; i < test_support::scaledMs(10000); ++i) {
            s->lockRead();
            const bool started = s->state() == Step::STATE_STARTING;
            s->unlock();
            if (started) return;
            usleep(1000);
        }
        ADD_FAILURE() << s->id().data() << " is not STARTING";
    }
    // The cycle is over: the release of a step that ends now gives back
    // what the time line shows of it now (space 0).
    static void endOfCycle() {
        virtual_spaces().setCurrentVirtualSpace(0);
        virtual_spaces().setLastInterferingVirtualSpace(0);
    }

    // The negotiator's side of a schedd's report on the step.
    void report(void (*apply)(cmStep*), cmStep* s) {
        daemon->lockQueues("test");
        apply(s);
        daemon->unlockQueues("test");
    }
    // The step runs and completes, as its schedd reports it.
    void runAndComplete(cmStep* s) {
        endOfCycle();
        changeState(s, Step::STATE_RUNNING);
        changeState(s, Step::STATE_COMPLETED);
        awaitReleased(s);
    }

    // Every real amount a start, its run and its end may change, and the
    // virtual ones of each machine in every space.
    std::vector<long> amounts() {
        std::vector<long> c;
        for (auto* rec : {&user->steps_running, &user->cur_total_tasks, &group->steps_running, &group->cur_total_tasks})
            c.push_back(rec->getReal());
        for (const auto& run_class : machines[0]->runclasstree) {
            ClassRec* rec = classRecord(run_class.first);
            c.push_back(rec->steps_running.getReal());
            c.push_back(rec->cur_total_tasks.getReal());
        }
        c.push_back(schedd->steps_scheduled.getReal());
        c.push_back(static_cast<long>(CvConfig::this_cluster->getResource("licence", 0)->amount().getReal()));
        for (cmMachine* m : machines) {
            c.push_back(m->tasks_running.getReal());
            c.push_back(m->steps_running.getReal());
            for (const auto& run_class : m->runclasstree) c.push_back(run_class.second->_count.getReal());
            ResourceAmount<unsigned long>& scratch = m->resources().resourceList().getResource("scratch", 0)->amount();
            c.push_back(static_cast<long>(scratch.getReal()));
            for (int v = 0; v < 4; v++) {
                c.push_back(m->tasks_running.getVirtual(v));
                c.push_back(m->steps_running.getVirtual(v));
                c.push_back(static_cast<long>(scratch.getVirtual(v)));
            }
        }
        return c;
    }

    int ordersAtSchedd(AllCommands code) {
        int n = 0;
        for (const auto& t : kit.received()) n += t->code == code;
        return n;
    }
    // The step ids on the CPU-assignment list, which is then emptied.
    std::vector<std::string> drainCpuAssignments() {
        std::vector<std::string> ids;
        for (cmStep* s : daemon->assign_cpu_usages_list) {
            ids.push_back(s->id().data());
            s->rel_ref("test");
        }
        daemon->assign_cpu_usages_list.clear();
        return ids;
    }

    // The classes of m0..m2 with their initiators, set before SetUp.
    std::string machine_classes = "C:batch:3:0:0";
    Hard* hard = nullptr;
    JobStartPreemptCollection* collection = nullptr;
    PeerKit kit{CV_XactSchedd};
    std::vector<Accumulator*> placements;
    std::vector<cmJob*> jobs;
};

// The hand-over as the cycle makes it, with the step held for read with
// the right to promote.
class HandOverTest : public JobStartDispatchTest {
protected:
    int handOver(cmStep* step, std::vector<cmStep*> direct = {}, std::vector<cmStep*> indirect = {},
                 std::vector<cmStep*> resume = {}) {
        lockCycle();
        lockStepReadToPromote(&step->stepLock(), step->id().data(), "test", __LINE__);
        const int orders = collection->addStartingCMStep(step, direct, indirect, resume);
        EXPECT_GE(step->stepLock().readerCount(), 1);
        unlockStep(&step->stepLock(), step->id().data(), "test", __LINE__);
        consistent("the hand-over");
        unlockCycle();
        return orders;
    }
    int sweep() {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->lockQueues("test");
        const int orders = collection->startStartableCMSteps();
        daemon->unlockQueues("test");
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        collection->locksem();
        consistent("the sweep");
        collection->unlocksem();
        return orders;
    }
    // The step's read lock is held by the caller alone once the decision is
    // back. Another thread may read the step meanwhile (its schedd's
    // eligibility notice is encoded under the step's read lock), so the
    // count is looked at until it settles: a hold the decision kept or gave
    // up would leave it off one for good.
    void expectOnlyTheCallersHold(cmStep* step) {
        EXPECT_TRUE(eventually([&] { return step->stepLock().readerCount() == 1; }))
            << "the caller's hold is as it was: " << step->stepLock().readerCount() << " readers";
    }
    // A step that runs on machine `machine` after its own start.
    cmStep* runningStep(const char* id, int machine) {
        cmStep* s = placedStep(id, machine);
        EXPECT_EQ(handOver(s), 1);
        awaitStarting(s);
        changeState(s, Step::STATE_RUNNING);
        return s;
    }
};

#endif
