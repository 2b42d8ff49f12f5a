// A move request straight to the real central manager's listener (the
// central manager serves no multicluster, so cvmovejob cannot name a
// cluster it would start with), with our schedd: the move is taken and the
// job held for it, the schedd refuses the move order and has the hold
// released, and the job runs once a startd is there.
#include <gtest/gtest.h>

#include "job/CvMoveJobParms.h"
#include "JobControlProgramFixture.h"

namespace {

using job_control_programs::JobControlProgramTest;

using MoveJobProgramTest = JobControlProgramTest;

TEST_F(MoveJobProgramTest, AMoveOurScheddRefusesLeavesTheJobToRun) {
    startCM();
    const pid_t sd = startSchedd();
    const int job = submit("moved.cmd", "echo ran > moved.txt\n");
    ASSERT_TRUE(cvqShows(stepId(job), "I")) << logs();

    auto* parms = new CvMoveJobParms(CMD_FROM_USER);
    parms->job_id = jobId(job).c_str();
    parms->cluster_name = "east";
    PeerKit requester(CV_XactSchedd, 20000);
    const PeerSendResult sent =
        requester.send(PeerAddress::unixSocket(dir + "/Corv_negotiator_stream"), MoveJobCmd, {peer_element(parms)});
    ASSERT_TRUE(sent.replied) << sent.error << logs();
    PeerPayload reply = sent.reply;
    ASSERT_TRUE(reply.decodeElements()) << logs();
    ASSERT_EQ(reply.elements.size(), 2u);
    int result = -1;
    ASSERT_TRUE(reply.elements[0]->to_int(result));
    EXPECT_EQ(result, 0);

    EXPECT_TRUE(waitForLog(sd, "ScheddLog",
                           "the move of job " + jobId(job) +
                               " to cluster east is refused: no multicluster is "
                               "configured."))
        << logs();
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "the move-job hold of job " + jobId(job) + " is released.")) << logs();
    const pid_t st = startStartd();
    EXPECT_TRUE(waitForLog(st, "StartdLog", "step " + stepId(job) + ": started")) << logs();
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << logs();
    EXPECT_EQ(peer_test::readAll(dir + "/moved.txt"), "ran\n");
}

}  // namespace
