/*
 * Tests the order in which steps are considered, how SYSPRIO is calculated, and how job keys are
 * drawn and given back. The two comparison functions are called directly on steps whose keys were
 * set by hand, and one test goes on to file steps in the class's wait tree and read the order
 * back. The SYSPRIO tests put an expression into the configuration and check the number it yields.
 * The key tests follow a step through dispatched(), which draws a key for a time other than 0 and
 * gives it back for 0.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "fairshare/cmFairShare.h"

namespace {

class cmStepPriorityTest : public JobsFixture {
protected:
    void TearDown() override {
        // These divisors are static and outlive a test, so a value set by one fair share test
        // would otherwise change the SYSPRIO of the next.
        cmFairShare::cpu_per_share = 0;
        cmFairShare::cnode_seconds_per_share = 0;
        JobsFixture::TearDown();
    }

    // The ids of the class's wait tree in order.
    std::vector<std::string> waitOrder() {
        std::vector<std::string> ids;
        // next() takes no position, so the tree itself remembers where the walk is. Nothing may
        // start another walk of the same tree inside this loop.
        for (cmStep* s = cls->waittree.first(); s; s = cls->waittree.next()) ids.push_back(s->id().data());
        return ids;
    }
};

// Each row: what the first step has over the second, which must go first.
struct OrderRow {
    const char* what;
    // Gives the first step the key under test. Some rows also give the other step an advantage in
    // a key that ranks lower, which shows that the lower key is not reached.
    void (*prepare)(cmStep* first, cmStep* second, UserRec* favoured);
};

TEST_F(cmStepPriorityTest, StepPriorityOrderHasItsTieBreaksInTurn) {
    startWith("");
    UserRec* other = cm::do_get_user("bob");
    const OrderRow rows[] = {
        {"a favoured step before every other", [](cmStep* a, cmStep* b, UserRec*) {
             a->setFlag(Step::FLAG_ORDERED);
             // Even 1000 against the first step's lower SYSPRIO does not outweigh the flag.
             b->queueSysprio(1000);
         }},
        {"a favoured user's step with SYSPRIO 0 before another's with 100", [](cmStep* a, cmStep* b, UserRec* fav) {
             fav->flags |= UserRec::FAVORED;
             b->queueSysprio(100);
         }},
        {"the higher queue SYSPRIO", [](cmStep* a, cmStep* b, UserRec*) {
             a->queueSysprio(5);
             b->queueSysprio(4);
             // A later queue date speaks against this step, so it can come first only if SYSPRIO
             // is compared before the date.
             a->adj_q_date = 100;
         }},
        {"the earlier adjusted queue date", [](cmStep* a, cmStep* b, UserRec*) {
             a->adj_q_date = 10;
             b->adj_q_date = 20;
             a->StepCnt = 9;
         }},
        {"the smaller arrival number", [](cmStep* a, cmStep* b, UserRec*) {
             a->StepCnt = 1;
             b->StepCnt = 2;
         }},
    };
    for (const OrderRow& row : rows) {
        // The rows share one user record and the second row marks it as favoured; left set, the
        // mark would decide the rows after it.
        user->flags &= ~UserRec::FAVORED;
        cmStep* a = newStep("h.9.9");  // the later id: ids never decide here
        cmStep* b = newStep("h.1.1");
        // The two steps need different users, or the favour given to the fixture's user would help
        // both and decide nothing.
        b->user_rec = other;
        row.prepare(a, b, user);
        EXPECT_LT(step_prio_compare(a, b), 0) << row.what;
        EXPECT_GT(step_prio_compare(b, a), 0) << row.what;
    }
    user->flags &= ~UserRec::FAVORED;
    cmStep* a = newStep("h.2.0");
    cmStep* b = newStep("h.2.1");
    // Steps alike in every key are still two steps.
    EXPECT_LT(step_prio_compare(a, b), 0);
    EXPECT_EQ(step_prio_compare(a, a), 0);
}

TEST_F(cmStepPriorityTest, UserPriorityOrderFallsBackToTheJobsQueueDatesThenTheStepIds) {
    startWith("");
    cmStep* early = stepOf(newJob(1, 1), 0);
    cmStep* late = stepOf(newJob(2, 1), 0);
    EXPECT_LT(step_uprio_compare(early, late), 0);
    // 60 against 50 puts the later job first, so user priority ranks above the queue date. Below,
    // the ordered flag in turn beats a user priority of 70 against 60.
    late->prio(60);
    early->prio(50);
    EXPECT_LT(step_uprio_compare(late, early), 0);
    late->setFlag(Step::FLAG_ORDERED);
    early->prio(70);
    EXPECT_LT(step_uprio_compare(late, early), 0);
    // Two steps of one job share its queue date, which leaves the step number to decide: 0 before
    // 1.
    cmStep* twin = stepOf(newJob(1, 2), 1);
    EXPECT_LT(step_uprio_compare(stepOf(jobs.back(), 0), twin), 0);
}

// Steps of one queue date go in the order their schedd numbered them: the
// job and step numbers count as numbers, not as text.
TEST_F(cmStepPriorityTest, UserPriorityOrderOfOneQueueDateFollowsTheScheddsNumbering) {
    startWith("");
    const struct {
        const char* first;
        const char* second;
    } rows[] = {
        {"node1.999.0", "node1.1000.0"},
        {"node1.9.0", "node1.10.0"},
        {"node1.9.2", "node1.9.10"},
        {"node1.10.9", "node1.11.0"},
        {"a.b.7.0", "a.b.10.0"},        // a host with dots
        {"node1.9.0", "node2.1.0"},      // hosts by their text
        {"node1.99.0", "node1.x.0"},     // an id not numbered goes after
        {"node1.x.0", "node1.y.0"},
    };
    for (const auto& row : rows) {
        // As text "1000" sorts before "999", so the first row fails if the ids are compared
        // character by character.
        cmStep* a = newStep(row.first);
        cmStep* b = newStep(row.second);
        EXPECT_LT(step_uprio_compare(a, b), 0) << row.first << " before " << row.second;
        EXPECT_GT(step_uprio_compare(b, a), 0) << row.first << " before " << row.second;
        EXPECT_EQ(step_uprio_compare(a, a), 0) << row.first;
    }
}

TEST_F(cmStepPriorityTest, SysprioOrdersTheIdleQueue) {
    startWith("SYSPRIO = UserPrio - UserQueuedJobs\n");
    const int prios[] = {10, 30, 20};
    std::vector<cmStep*> queued;
    for (int i = 0; i < 3; i++) {
        cmStep* step = stepOf(newJob(i + 1, 1), 0);
        step->prio(prios[i]);
        step->initialize();
        queued.push_back(step);
    }
    // Set after the steps are initialised, so that the refresh below has to pick it up. The
    // results are 10 - 4 = 6, 30 - 4 = 26 and 20 - 4 = 16, and the highest goes first: jobs 2, 3,
    // 1.
    user->steps_queued = 4;
    for (cmStep* step : queued) {
        // The refresh comes before the filing, because the wait tree places a step by the SYSPRIO
        // it has at that time.
        step->refresh_sysprio();
        step->enqueue_class();
    }
    EXPECT_EQ(queued[1]->queueSysprio(), 26);
    EXPECT_EQ(queued[1]->user_queued_jobs, 4);
    EXPECT_EQ(waitOrder(), (std::vector<std::string>{"node1.2.0", "node1.3.0", "node1.1.0"}));
    EXPECT_TRUE(logged("SYSPRIO for step node1.2.0 is 26 \n"));
}

TEST_F(cmStepPriorityTest, AFixedSysprioIsKeptThroughEveryRecalculation) {
    startWith("SYSPRIO = UserPrio\n");
    cmStep* step = newStep("h.1.0");
    step->prio(40);
    step->queueSysprio(77);
    // The flag makes the calculation return the stored 77 instead of evaluating UserPrio, which
    // would give 40.
    step->setFlag(Step::FLAG_SYSPRIO_FIXED);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(step->calculate_sysprio(), 77);
        step->refresh_sysprio();
        EXPECT_EQ(step->queueSysprio(), 77);
    }
    step->clearFlag(Step::FLAG_SYSPRIO_FIXED);
    step->refresh_sysprio();
    EXPECT_EQ(step->queueSysprio(), 40);
    // The refresh that replaces 77 with 40 keeps the replaced value as the previous one.
    EXPECT_EQ(step->previousQueueSysprio(), 77);
}

TEST_F(cmStepPriorityTest, FairShareOffGivesTheFairShareInputsZero) {
    startWith("user ann {\nFAIR_SHARES = 5\n}\ngroup grp {\nFAIR_SHARES = 3\n}\n"
              "SYSPRIO = UserTotalShares + UserUsedShares + UserUsedQzShares + GroupTotalShares + GroupUsedShares + "
              "GroupUsedQzShares\n");
    cmStep* step = newStep("h.1.0");
    // Leftovers from an earlier calculation. With fair share off they must be overwritten with 0,
    // not just left out of the result.
    step->user_total_shares = step->user_used_shares = step->user_used_qz_shares = 9;
    step->group_total_shares = step->group_used_shares = step->group_used_qz_shares = 9;
    // With a divisor in place, it is the missing FAIR_SHARE_TOTAL_SHARES alone that keeps fair
    // share off.
    cmFairShare::cpu_per_share = 10;
    ASSERT_FALSE(cmFairShare::isOn());
    EXPECT_EQ(step->calculate_sysprio(), 0);
    EXPECT_EQ(step->user_total_shares + step->user_used_shares + step->user_used_qz_shares, 0);
    EXPECT_EQ(step->group_total_shares + step->group_used_shares + step->group_used_qz_shares, 0);
}

TEST_F(cmStepPriorityTest, FairShareOnTakesTheAllottedSharesFromTheRecords) {
    startWith("FAIR_SHARE_TOTAL_SHARES = 100\nuser ann {\nFAIR_SHARES = 5\n}\ngroup grp {\nFAIR_SHARES = 3\n}\n"
              "SYSPRIO = UserTotalShares * 10 + GroupTotalShares\n");
    cmStep* step = newStep("h.1.0");
    ASSERT_TRUE(cmFairShare::isOn());
    // Without a divisor the table is not asked and the shares stay 0.
    cmFairShare::cpu_per_share = 0;
    cmFairShare::cnode_seconds_per_share = 0;
    EXPECT_EQ(step->calculate_sysprio(), 0);
    cmFairShare::cpu_per_share = 10;
    // The user's 5 shares and the group's 3 give 5 * 10 + 3 = 53.
    EXPECT_EQ(step->calculate_sysprio(), 53);
    EXPECT_TRUE(logged("FAIRSHARE: SYSPRIO for step h.1.0 is 53 \n"));
}

// The queue date the filing stores is the one the expression reads.
TEST_F(cmStepPriorityTest, TheQueueDateTheQueuesStoreIsTheOneSysprioReads) {
    startWith("SYSPRIO = 0 - QDate\n");
    cmStep* step = newStep("h.1.0");
    step->_qdate = 1234;
    EXPECT_EQ(step->calculate_sysprio(), -1234);
}

TEST_F(cmStepPriorityTest, JobKeysFromThePoolAreUniqueAndGoBackToIt) {
    startWith("");
    std::vector<cmStep*> running;
    std::set<unsigned int> keys;
    for (int i = 0; i < 200; i++) {
        string id;
        id.sprintf("h.%d.0", i);
        cmStep* step = newStep(id.data());
        step->dispatched(1000 + i);
        EXPECT_EQ(step->dispatchTime(), 1000 + i);
        EXPECT_EQ(step->last_known_dispatch_time, 1000 + i);
        keys.insert(step->jobKey());
        running.push_back(step);
    }
    EXPECT_EQ(keys.size(), 200u);
    for (unsigned int key : keys) EXPECT_TRUE(daemon->job_keys.inUse(key));
    EXPECT_NE(running[0]->acctKey(), 0u);

    // A re-dispatch gives the old key back before it draws a new one.
    const unsigned int before = running[0]->jobKey();
    const unsigned long account = running[0]->acctKey();
    running[0]->dispatched(5000);
    // The key just given back is free again but is not the next one handed out. The accounting
    // key, in contrast, stays the same over both dispatches.
    EXPECT_NE(running[0]->jobKey(), before);
    EXPECT_FALSE(daemon->job_keys.inUse(before));
    EXPECT_EQ(running[0]->acctKey(), account);

    // A dispatch time of 0 undoes the dispatch: the key returns to the pool and the step's own key
    // becomes NO_JOB_KEY. The last known dispatch time is kept on purpose, as the checks below
    // show.
    for (cmStep* step : running) step->dispatched(0);
    for (unsigned int key : keys) EXPECT_FALSE(daemon->job_keys.inUse(key));
    for (cmStep* step : running) {
        EXPECT_EQ(step->jobKey(), Step::NO_JOB_KEY);
        EXPECT_EQ(step->dispatchTime(), 0);
        EXPECT_NE(step->last_known_dispatch_time, 0);
    }
}

TEST_F(cmStepPriorityTest, ScaleAcrossKeysAreShiftedAndDistributedStepsGetNone) {
    startWith("");
    for (int i = 0; i < 5; i++) daemon->createJobKey();  // keys 0 to 4 taken
    cmStep* across = newStep("h.1.0");
    across->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
    across->dispatched(1000);
    // The pool hands out 5 and the step carries it shifted left by 16 bits, 5 * 0x10000 = 0x50000.
    // The pool still knows the key as 5, so the shift has to be undone before the key is returned.
    EXPECT_EQ(across->jobKey(), 0x50000u);
    EXPECT_TRUE(daemon->job_keys.inUse(5));
    across->returnJobKey();
    EXPECT_FALSE(daemon->job_keys.inUse(5));
    EXPECT_TRUE(logged("Adjusted Job Key 50000 is removed from step h.1.0.\n"));
    EXPECT_TRUE(logged("Job Key 5 is returned for re-use.\n"));

    cmStep* distributed = newStep("h.2.0");
    distributed->stepVars().setFlag(STEPVARS_FLAG_DISTRIBUTE, true);
    distributed->dispatched(1000);
    EXPECT_EQ(distributed->jobKey(), Step::NO_JOB_KEY);
    EXPECT_EQ(distributed->createJobKey(), -1);
    // A key a distributed step arrives with is its main cluster's: it goes
    // back to nobody here.
    daemon->job_keys.recordJobKey(across, 7);
    // Key 7 is already recorded for another step, so if the distributed step gave it back, the key
    // would show as free at the end.
    distributed->jobKey(7);
    distributed->recordJobKey();
    distributed->returnJobKey();
    EXPECT_TRUE(daemon->job_keys.inUse(7));
}

TEST_F(cmStepPriorityTest, AStepArrivingWithAKeyRecordsItAsInUse) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    step->jobKey(42);
    // Setting a key on a step does not tell the pool about it. Recording it does, and from then on
    // the key is returned like one the pool had drawn.
    step->recordJobKey();
    EXPECT_TRUE(daemon->job_keys.inUse(42));
    step->dispatched(0);
    EXPECT_FALSE(daemon->job_keys.inUse(42));
}

}  // namespace
