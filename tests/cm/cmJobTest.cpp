#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "JobsFixture.h"
#include "config/CvCluster.h"

namespace {

class cmJobTest : public JobsFixture {
protected:
    int inactiveCount(cmJob* job) {
        struct Probe {
            Context* wanted;
            int found;
        } probe{job, 0};
        daemon->inactivequeue.scan(
            [](Context* c, void* p, void*) { static_cast<Probe*>(p)->found += c == static_cast<Probe*>(p)->wanted; },
            &probe, nullptr);
        return probe.found;
    }
};

TEST_F(cmJobTest, AJobWhoseStepsEndedWaitsInactiveUntilANewStepArrives) {
    // An hour's wait, so the inactive queue's timer does not end the job
    // while the test looks at it.
    startWith("CM_REMOVE_COMPLETED = 3600\n");
    cmJob* job = newJob(1, 3);
    stepOf(job, 0)->initialize();
    stepOf(job, 1)->initialize();
    EXPECT_EQ(job->job_completed(), 1);
    EXPECT_EQ(inactiveCount(job), 0);
    EXPECT_EQ(job->job_completed(), 0);
    EXPECT_EQ(inactiveCount(job), 1);
    EXPECT_TRUE(logged("Job node1.1 enqueued inactive\n"));
    stepOf(job, 2)->initialize();
    EXPECT_EQ(inactiveCount(job), 0);
    EXPECT_EQ(job->steps_active, 1);
    EXPECT_EQ(job->steps_total, 3);
}

TEST_F(cmJobTest, BrokenStepCountsStopTheDaemon) {
    startWith("");
    cmJob* job = newJob(1, 1);
    EXPECT_DEATH(job->job_completed(), "Invalid active job count of -1 for Job node1.1.");
}

TEST_F(cmJobTest, TheLastTerminatedStepTakesTheJobOutOfTheJobTree) {
    startWith("");
    cmJob* job = newJob(1, 2);
    stepOf(job, 0)->initialize();
    stepOf(job, 1)->initialize();
    job->job_terminated();
    EXPECT_TRUE(inJobTree(job));
    job->job_terminated();
    EXPECT_FALSE(inJobTree(job));
    EXPECT_TRUE(logged("Job node1.1 terminated\n"));
    // The steps, the ended jobs (with the tree's reference) and the test
    // hold the job now; once the ended jobs let it go, its steps go with
    // the list that held them, and only the test is left.
    EXPECT_EQ(job->display_ref(), 4);
    daemon->let_ended_jobs_go();
    EXPECT_EQ(job->stepCount(), 0);
    EXPECT_EQ(job->display_ref(), 1);

    cmJob* stray = newJob(2, 1, false);
    stray->steps_total = 1;
    stray->job_terminated();
    EXPECT_TRUE(logged("Job node1.2, at location"));
    EXPECT_TRUE(logged("not in jobpath queue."));
}

TEST_F(cmJobTest, CoscheduleIterationSkipsFinishedSteps) {
    startWith("");
    cmJob* job = newJob(1, 4, false);
    const Step::state_code states[] = {Step::STATE_RUNNING, Step::STATE_COMPLETED, Step::STATE_IDLE,
                                       Step::STATE_CANCELED};
    for (int i = 0; i < 4; i++) {
        stepOf(job, i)->insertState(states[i]);
        stepOf(job, i)->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
    }
    std::vector<cmStep*> seen;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = job->getFirstCoscheduleStep(link); s; s = job->getNextCoscheduleStep(link)) seen.push_back(s);
    EXPECT_EQ(seen, (std::vector<cmStep*>{stepOf(job, 0), stepOf(job, 2)}));
}

TEST_F(cmJobTest, ReconfigurationResetsTheSysprioInputsOfTheQueryCopies) {
    const char* const config = "MAX_CM_CYCLE_DELAY = 0\nCOPY_STEP_FOR_QUERY = true\n";
    startWith(config);
    ASSERT_TRUE(CvConfig::this_cluster->get_copy_step_for_query());
    cmJob* job = newJob(1, 1);
    cmStep* step = stepOf(job, 0);
    step->initialize();
    step->user_queued_jobs = 5;
    step->copyStepForQuery(1);
    ASSERT_EQ(step->getStepForQuery()->user_queued_jobs, 0);  // not in the routed form
    step->getStepForQuery()->user_queued_jobs = 5;
    string key = step->id();
    daemon->global_steppath.enqueue(step, &key);
    daemon->handleSighup();
    ASSERT_TRUE(logged("Re reading config file\n"));
    EXPECT_EQ(step->user_queued_jobs, 0);
    EXPECT_EQ(step->getStepForQuery()->user_queued_jobs, 0);
    daemon->global_steppath.dequeue(&key);
}

// Two queries of one job at once: each makes the job's list of query copies
// anew and sends it under the step list's read lock, so neither may free
// the list the other is sending (ASan and TSan runs see it).
TEST_F(cmJobTest, ConcurrentQueriesOfAJobNeverFreeTheListAnotherSends) {
    startWith("MAX_CM_CYCLE_DELAY = 0\nCOPY_STEP_FOR_QUERY = true\n");
    cmJob* job = newJob(1, 3);
    for (int i = 0; i < 3; ++i) {
        stepOf(job, i)->initialize();
        stepOf(job, i)->copyStepForQuery(1);
    }
    auto query = [job] {
        int listed = 0;
        for (int round = 0; round < 200; ++round) {
            job->copyStepsForQuery();
            job->stepListLockRead();
            listed = job->queryStepList()->list.size();
            job->stepListUnlock();
            if (listed != 3) return listed;
        }
        return listed;
    };
    int first = 0, second = 0;
    std::thread other([&] { second = query(); });
    first = query();
    other.join();
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 3);
}

// What a step's expression reads of its job by name: nothing before any
// attribute is given, then the last value given under that name, of the
// kind it was given in.
TEST_F(cmJobTest, AnAttributeReadsAsTheLastValueGivenUnderItsName) {
    startWith("");
    cmJob* job = newJob(1, 1);
    EXPECT_EQ(job->fetch("step0"), nullptr);
    EXPECT_EQ(job->fetch("machine.step0"), nullptr);
    const struct {
        const char* name;
        bool is_text;
        int number;
        const char* text;
    } writes[] = {
        {"step0", false, 3, nullptr},
        {"machine.step0", true, 0, "node1"},
        {"machine.step0", true, 0, ""},
        {"step0", false, -1, nullptr},
        {"step0", true, 0, "now a text"},
        {"machine.step0", false, 7, nullptr},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        if (w.is_text)
            job->addAttribute(w.name, string(w.text));
        else
            job->addAttribute(w.name, w.number);
        Element* e = job->fetch(w.name);
        ASSERT_NE(e, nullptr);
        if (w.is_text) {
            string text;
            e->to_string(text);
            EXPECT_EQ(std::string(text.data()), w.text);
        } else {
            int number = 0;
            ASSERT_TRUE(e->to_int(number));
            EXPECT_EQ(number, w.number);
        }
        e->deallocate();
    }
    EXPECT_EQ(job->fetch("step1"), nullptr);
    EXPECT_EQ(job->fetch(nullptr), nullptr);
}

// The attributes of a job that had none are made by the first one given;
// steps that start or end at once on several threads each keep theirs.
TEST_F(cmJobTest, AttributesGivenAtOnceOnAFreshJobAreAllKept) {
    startWith("");
    constexpr int kThreads = 8;
    constexpr int kEach = 20;
    cmJob* job = newJob(1, 1);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) job->addAttribute(("s" + std::to_string(t * kEach + i)).c_str(), i);
        });
    for (std::thread& t : threads) t.join();
    for (int n = 0; n < kThreads * kEach; ++n) {
        Element* e = job->fetch(("s" + std::to_string(n)).c_str());
        ASSERT_NE(e, nullptr) << n;
        int number = -1;
        EXPECT_TRUE(e->to_int(number));
        EXPECT_EQ(number, n % kEach);
        e->deallocate();
    }
}

}  // namespace
