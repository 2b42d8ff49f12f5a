#include <gtest/gtest.h>

#include <string>

#include "RecordsFixture.h"
#include "support/InstalledClock.h"

namespace {

// Each row: the limits of ann, of grp and of ann in batch (maxqueued); an
// idle step filed with one step already queued must be held back by the
// records at their limit, with their fragments in the order user, group,
// class-user, and carry their flags.
struct FilingRow {
    int user_queued, group_queued, class_user_queued;
    bool user_held, group_held, class_user_held;
};

std::string configFor(const FilingRow& r) {
    return "user ann {\nMAX_JOBS_QUEUED = " + std::to_string(r.user_queued) + "\n}\ngroup grp {\nMAX_JOBS_QUEUED = " +
           std::to_string(r.group_queued) + "\n}\nclass batch {\nuser ann {\nMAX_QUEUED = " +
           std::to_string(r.class_user_queued) + "\n}\n}\n";
}

const char* const kUserFragment =
    "Step h.1.1 not queued; User = ann has reached the maximum number of job steps allowed in the queue.\n";
const char* const kGroupFragment =
    "Step h.1.1 not queued; Group = grp has reached the maximum number of job steps allowed in the queue.\n";
const char* const kClassUserFragment =
    "Step h.1.1 not queued; User = ann has reached the maximum number of job steps allowed in the queue for class "
    "batch.\n";

class QueuesTest : public RecordsFixture {};

TEST_F(QueuesTest, IdleStepsAreHeldBackByTheRecordsAtTheirLimits) {
    const FilingRow rows[] = {
        {-1, -1, -1, false, false, false}, {1, -1, -1, true, false, false}, {-1, 1, -1, false, true, false},
        {-1, -1, 1, false, false, true},   {1, 1, 1, true, true, true},     {2, 2, 2, false, false, false},
    };
    for (const FilingRow& row : rows) {
        TearDown();
        SetUp();
        startWith(configFor(row));
        daemon->add_to_user(newStep("h.1.0"));
        cmStep* step = newStep("h.1.1");
        daemon->add_to_user(step);
        const bool held = row.user_held || row.group_held || row.class_user_held;
        const std::string what = configFor(row);
        EXPECT_EQ(step->isQueued(), !held) << what;
        EXPECT_EQ((step->flags() & Step::FLAG_USER_MAXQUEUED) != 0, row.user_held) << what;
        EXPECT_EQ((step->flags() & Step::FLAG_GROUP_MAXQUEUED) != 0, row.group_held) << what;
        EXPECT_EQ((step->flags() & Step::FLAG_CLASS_USER_MAXQUEUED) != 0, row.class_user_held) << what;
        std::string reason;
        if (row.user_held) reason += kUserFragment;
        if (row.group_held) reason += kGroupFragment;
        if (row.class_user_held) reason += kClassUserFragment;
        EXPECT_EQ(std::string(step->static_reasons.data()), held ? reason : std::string()) << what;
        EXPECT_EQ(user->steps_queued, held ? 1 : 2) << what;
        EXPECT_EQ(uclass->steps_queued, held ? 1 : 2) << what;
        EXPECT_EQ(uclass->notqueuedtree.count(), held ? 1 : 0) << what;
        EXPECT_EQ(gclass->notqueuedtree.count(), held ? 1 : 0) << what;
        EXPECT_EQ(uclass->steptree.count(), held ? 1 : 2) << what;
        EXPECT_EQ((user->flags & UserRec::AT_LIMIT) != 0, row.user_held) << what;
        EXPECT_EQ((group->flags & GroupRec::AT_LIMIT) != 0, row.group_held) << what;
        EXPECT_EQ(uclass->_max_queued, row.class_user_held) << what;
    }
}

// maxidle counts only idle queued steps: a running queued step leaves room.
TEST_F(QueuesTest, MaxIdleIgnoresRunningQueuedSteps) {
    startWith("user ann {\nMAXIDLE = 1\n}\n");
    daemon->add_to_user(newStep("h.1.0", Step::STATE_RUNNING));
    ++user->steps_running_state;
    ++group->steps_running_state;
    ++uclass->steps_running_state;
    cmStep* first_idle = newStep("h.1.1");
    daemon->add_to_user(first_idle);
    EXPECT_TRUE(first_idle->isQueued());
    cmStep* second_idle = newStep("h.1.2");
    daemon->add_to_user(second_idle);
    EXPECT_FALSE(second_idle->isQueued());
    EXPECT_TRUE(second_idle->flags() & Step::FLAG_USER_MAXQUEUED);
}

// Held, deferred and finished steps go to the not-queued sides untested;
// a held step still counted as queued leaves the queue, and the release
// check then files the step its limit held back.
TEST_F(QueuesTest, AHeldQueuedStepLeavesTheQueueAndReleasesAWaitingStep) {
    startWith("user ann {\nMAX_JOBS_QUEUED = 1\n}\n");
    cmStep* first = newStep("h.1.0");
    daemon->add_to_user(first);
    cmStep* second = newStep("h.1.1");
    daemon->add_to_user(second);
    daemon->enqueue_step(second);
    ASSERT_FALSE(second->isQueued());
    ASSERT_EQ(second->state(), Step::STATE_NOTQUEUED);

    ASSERT_TRUE(uclass->steptree.do_dequeue(first));
    ASSERT_TRUE(gclass->steptree.do_dequeue(first));
    first->state(Step::STATE_HOLD);
    daemon->add_to_user(first);
    EXPECT_FALSE(first->isQueued());
    EXPECT_EQ(uclass->notqueuedtree.count(), 1);
    EXPECT_TRUE(second->isQueued()) << "the user's release check filed it";
    EXPECT_EQ(second->state(), Step::STATE_IDLE);
    EXPECT_EQ(daemon->globalwaitpath.count(), 1);
    daemon->globalwaitpath.dequeue(second);
    EXPECT_FALSE(second->flags() & cmStep::MAXQUEUED_FLAGS);
    EXPECT_EQ(user->steps_queued, 1);
}

// A step its limit held back is dated, once the release check files it, on
// the daemon's clock: an ordinary step is queued at that time, and one whose
// dependency cannot be evaluated yet keeps that time for the day it is
// queued. The steps set aside at a step's end are dated on that clock too,
// and add_to_user compares such a date with the step's queue date.
TEST_F(QueuesTest, AReleasedStepIsDatedOnTheDaemonsClock) {
    const struct {
        const char* what;
        const char* dependency;
        int cmStep::*date;
    } rows[] = {
        {"an ordinary step", nullptr, &cmStep::q_date},
        {"a dependent step", "h.9.0 == 0", &cmStep::max_q_date},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        startWith("user ann {\nMAX_JOBS_QUEUED = 1\n}\n");
        test_support::InstalledClock clock;
        cmStep* first = newStep("h.1.0");
        daemon->add_to_user(first);
        cmStep* second = newStep("h.1.1");
        if (row.dependency) {
            second->dependency(row.dependency);
            second->setFlag(Step::FLAG_DEPENDENT_STEP);
        }
        daemon->add_to_user(second);
        daemon->enqueue_step(second);
        ASSERT_TRUE(second->flags() & Step::FLAG_USER_MAXQUEUED);
        ASSERT_EQ(second->state(), Step::STATE_NOTQUEUED);

        clock.advanceSeconds(600);
        ASSERT_TRUE(uclass->steptree.do_dequeue(first));
        ASSERT_TRUE(gclass->steptree.do_dequeue(first));
        first->state(Step::STATE_HOLD);
        daemon->add_to_user(first);
        EXPECT_FALSE(second->flags() & cmStep::MAXQUEUED_FLAGS) << "the user's release check filed it";
        EXPECT_EQ(second->*row.date, clock.seconds());
        daemon->dequeue_step(second);   // the daemon's queues hold a reference
    }
}

// Dependent steps whose dependency is not resolved count as queued and
// dependent; an ordinary step is not held back by them, a dependent one is.
TEST_F(QueuesTest, UnresolvedDependentStepsHoldBackOnlyDependentSteps) {
    startWith("user ann {\nMAX_JOBS_QUEUED = 2\n}\n");
    for (const char* id : {"h.1.0", "h.1.1"}) {
        cmStep* dependent = newStep(id);
        dependent->dependency("h.9.0 == 0");
        dependent->setFlag(Step::FLAG_DEPENDENT_STEP);
        daemon->add_to_user(dependent);
        EXPECT_FALSE(dependent->isQueued()) << id;
    }
    EXPECT_EQ(user->steps_queued, 2);
    EXPECT_EQ(user->dependent_steps_queued, 2);
    cmStep* ordinary = newStep("h.1.2");
    daemon->add_to_user(ordinary);
    EXPECT_TRUE(ordinary->isQueued());
    cmStep* third = newStep("h.1.3");
    third->dependency("h.9.0 == 0");
    third->setFlag(Step::FLAG_DEPENDENT_STEP);
    daemon->add_to_user(third);
    EXPECT_TRUE(third->flags() & Step::FLAG_USER_MAXQUEUED);
}

TEST_F(QueuesTest, AStepFiledTwiceIsABrokenInvariant) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    daemon->add_to_user(step);
    EXPECT_DEATH(daemon->add_to_user(step), "Step h.1.0 already in user class queue.");
}

}  // namespace
