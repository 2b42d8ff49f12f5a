/*
 * Runs a real server-side exchange over a socket pair to see who may report an expired limit on a
 * step. start sets up the configuration, the step and the command table, and has to come before
 * report, which sends one report and hands back the acknowledgement. The two tests differ only in
 * the administrator list, then look at the acknowledgement, the step's flag and the log.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "RecordsFixture.h"
#include "inbound/StepLimitInboundTransaction.h"
#include "machines/cmMachine.h"
#include "config/ConfigKeywords.h"
#include "fwork/Acknowledgement.h"
#include "process/CommandTable.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "fwork/TransactionHeader.h"
#include "lib/fwork/StreamTestSupport.h"
#include "util/FileDesc.h"

namespace {

std::string me() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// A limit report on a step of node2 sent over a connection by this
// process's user from this machine, which is not the step's machine: only
// the administrator branch of the check can take it.
class StepLimitAdministratorTest : public RecordsFixture {
protected:
    // The id under which the step is queued here is the one report sends and TearDown dequeues, so
    // the three must agree.
    void start(const std::string& administrators) {
        startWith("ADMINISTRATOR_LIST = " + administrators + "\nmachine node2 {\n}\n");
        node2 = dynamic_cast<cmMachine*>(Machine::get_machine("node2"));
        local = Machine::get_machine(official_hostname().data());
        step = newStep("a.1.0");
        step->first_run_mach = node2;
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        table.enter(StepLimitCmd, "StepLimitCmd", CommandDriver<StepLimitInboundTransaction>::run);
        settings.admin_user = me().c_str();
    }
    // Both machine pointers stay null until start has looked them up, hence the checks before
    // their references are given back.
    void TearDown() override {
        shutdown_machine_queues();
        string key = "a.1.0";
        daemon->global_steppath.dequeue(&key);
        if (node2) node2->rel_ref(nullptr);
        if (local) local->rel_ref(nullptr);
        RecordsFixture::TearDown();
    }
    // Sends the report on a connection the server serves; answers the ack.
    int report(int type) {
        SocketPair pair;
        // Stays -1 when sending fails before an acknowledgement is read, which matches neither the
        // 1 nor the 0 the tests expect.
        int ack = -1;
        // The peer needs its own thread because it waits for the acknowledgement while serve runs
        // on this one.
        std::thread peer([&] {
            FileDesc fd(dup(pair.a->fd()));
            pair.a.reset();
            CvStream out(&fd, XDR_ENCODE);
            TransactionHeader h;
            h.route = StepLimitCmd;
            h.protocol_version = 231;
            h.host = official_hostname();
            string id = "a.1.0";
            if (h.encode(out) && out.route(id) && out.route(type) && out.endofrecord(TRUE)) cv_read_ack(out, ack);
        });
        ConnectionServer server{table, settings};
        server.serve(pair.b.release());
        // The peer writes ack, so it may be read only after the join.
        peer.join();
        return ack;
    }

    cmMachine* node2 = nullptr;
    Machine* local = nullptr;
    cmStep* step = nullptr;
    CommandTable table;
    SecuritySettings settings;
};

TEST_F(StepLimitAdministratorTest, AnAdministratorsReportOnAnotherMachinesStepIsTaken) {
    start(me());
    EXPECT_EQ(report(3), 1);
    EXPECT_TRUE(step->soft_wall_clock_limit_expired);
    EXPECT_TRUE(logged("Step a.1.0 exceeded the Soft Wall Clock limit"));
}

TEST_F(StepLimitAdministratorTest, TheSameReportFromAUserWhoIsNoAdministratorIsRefused) {
    start("someone_else");
    EXPECT_EQ(report(3), 0);
    EXPECT_FALSE(step->soft_wall_clock_limit_expired);
    EXPECT_TRUE(logged("StepLimit: report on step a.1.0 from "));
}

}  // namespace
