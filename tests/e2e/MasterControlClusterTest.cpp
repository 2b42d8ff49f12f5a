// An administrator drains and resumes the cluster's startd through the
// master, as cvctl does: a job submitted meanwhile waits, and runs once the
// startd is resumed. An ordinary user's request changes nothing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "job/CtlParms.h"
#include "PeerKit.h"
#include "e2e/DrainClusterFixture.h"
#include "support/ForkAlone.h"

namespace {

class MasterControlCluster : public e2e::DrainClusterFixture {
protected:
    // One control request over the master's Unix socket, as `uid` (the
    // kernel tells the master who asks); its answer, or 98 when it did not
    // go out. The request names root whoever sends it.
    int control(int type, uid_t uid = 0, gid_t gid = 0) {
        const pid_t child = test_support::forkAlone();
        if (child < 0) return -2;
        if (child == 0) {
            if (uid != 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(99);
            auto* parms = new CtlParms(CMD_FROM_USER);
            parms->setName(string("root"));
            parms->setType(type);
            PeerKit client(CV_XactSchedd);
            const PeerSendResult sent = client.send(PeerAddress::unixSocket(dir + "/Corv_master_stream"), ControlCmd,
                                                    {peer_element(parms)}, true);
            _exit(!sent.sent ? 98 : sent.ack() == 0 ? 0 : sent.ack() == -1 ? 1 : 97);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? (WEXITSTATUS(status) == 1 ? -1 : WEXITSTATUS(status)) : -2;
    }
};

TEST_F(MasterControlCluster, AnAdministratorDrainsAndResumesTheStartdThroughTheMaster) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitUntil([&] { return startdState() == "Idle"; })) << startdState() << logs();

    // An ordinary user is refused, though the request names root, and the
    // startd is not drained.
    EXPECT_EQ(control(CTL_DRAIN, user.uid, user.gid), -1);
    EXPECT_TRUE(logHas(dir + "/MasterLog", "Only the Corvane administrator is permitted to issue control commands."));
    EXPECT_FALSE(logHas(dir + "/StartdLog", "Corv_startd: drained"));

    ASSERT_EQ(control(CTL_DRAIN), 0);
    // The listing abbreviates the state.
    ASSERT_TRUE(waitUntil([&] { return startdState() == "Drned"; })) << startdState() << logs();
    const int job = submit("waits");
    ASSERT_TRUE(waitUntil([&] { return cvqState(job) == "I"; })) << command(user.name, "cvq", "").text;
    // Two more reports of the drained machine, each followed by the central
    // manager's cycles: the job still waits.
    const int reports = drainedReports();
    ASSERT_TRUE(waitUntil([&] { return drainedReports() >= reports + 2; })) << logs();
    EXPECT_EQ(cvqState(job), "I") << command(user.name, "cvq", "").text;

    ASSERT_EQ(control(CTL_RESUME), 0);
    ASSERT_TRUE(waitUntil([&] { return history(job).rows > 0; })) << command(user.name, "cvq", "").text << logs();
    EXPECT_EQ(history(job).how, "completed");
}

}  // namespace
