#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ListeningDaemonFixture.h"

namespace {

using step_trees::holding;
using step_trees::show;

// A staging job whose steps end by the schedd's reports, taken by the
// daemon's listener and applied by the negotiator's pass under the Queues
// lock and each step's lock, as in service: the steps the ended step frees
// or removes are locked and refiled under those.
class DstgDependenciesReportsTest : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override { return "DSTG_TIME = AT_SUBMIT\n"; }

    // Job node1.<n>: the inbound step running on node2, the application
    // step waiting for it, the outbound step for the application step.
    std::vector<cmStep*> stagingJob(int n) {
        cmJob* job = newJob(n, 3);
        const std::string prefix = "node1." + std::to_string(n);
        stepOf(job, 0)->stepVars().setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
        for (int i = 1; i < 3; ++i) {
            StepVars& vars = stepOf(job, i)->stepVars();
            vars.setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, true);
            vars.setDstgDependency((prefix + "." + std::to_string(i - 1)).c_str());
        }
        stepOf(job, 2)->stepVars().setFlag(STEPVARS_FLAG_STAGE_OUT_STEP, true);
        return {fileStepOf(job, 0, Step::STATE_RUNNING), fileStepOf(job, 1, Step::STATE_IDLE),
                fileStepOf(job, 2, Step::STATE_IDLE)};
    }
    std::set<std::string> trees(cmStep* step) { return holding(*daemon, step, {here, node2}); }
    static bool queued(cmStep* step) {
        step->lockRead();
        const bool q = step->isQueued();
        step->unlock();
        return q;
    }
};

TEST_F(DstgDependenciesReportsTest, AnInboundCompletionReportQueuesTheApplicationStep) {
    const std::vector<cmStep*> job = stagingJob(1);
    ASSERT_FALSE(queued(job[1]));
    EXPECT_EQ(realState(job[1]), Step::STATE_NOTQUEUED);
    EXPECT_EQ(reportTaken(JobCompletedCmd, {raw("node1.1.0"), raw(1700000100), raw(0)}), 1);
    cycle();
    EXPECT_EQ(realState(job[0]), Step::STATE_COMPLETED);
    EXPECT_TRUE(queued(job[1]));
    EXPECT_EQ(realState(job[1]), Step::STATE_IDLE);
    EXPECT_TRUE(trees(job[1]).count("user_queued")) << show(trees(job[1]));
    EXPECT_FALSE(queued(job[2]));
    EXPECT_EQ(realState(job[2]), Step::STATE_NOTQUEUED);
}

// The inbound step's removal removes the application step; the
// application step's own removal report then queues the outbound step.
TEST_F(DstgDependenciesReportsTest, AnInboundRemovalReportRemovesTheApplicationStepWhoseRemovalFreesTheOutbound) {
    const std::vector<cmStep*> job = stagingJob(1);
    EXPECT_EQ(reportTaken(JobRemovedCmd, {raw("node1.1.0"), raw(0)}), 1);
    cycle();
    EXPECT_EQ(realState(job[0]), Step::STATE_REMOVED);
    EXPECT_EQ(realState(job[1]), Step::STATE_REMOVE_PENDING);
    EXPECT_EQ(realState(job[2]), Step::STATE_NOTQUEUED);

    EXPECT_EQ(reportTaken(JobRemovedCmd, {raw("node1.1.1"), raw(0)}), 1);
    cycle();
    EXPECT_EQ(realState(job[1]), Step::STATE_CANCELED);
    EXPECT_TRUE(queued(job[2]));
    EXPECT_EQ(realState(job[2]), Step::STATE_IDLE);
    EXPECT_TRUE(trees(job[2]).count("user_queued")) << show(trees(job[2]));
}

}  // namespace
