// The region manager's failover as the master reads it from the
// configuration: this machine's region and that region's manager list, with
// names that are no machine of the configuration left out, a region that
// vanished at a reconfiguration leaving no role behind, and the checks of
// region manager heartbeats.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "FailoverCommands.h"
#include "ManagerFailover.h"
#include "Master.h"
#include "config/ConfigReader.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "support/LogCapture.h"
#include "util/OfficialHostname.h"

namespace {

class RegionFailover : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_CM);
        char tmpl[] = "/tmp/corv-region-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        Machine::clear_machine_table();
        CvConfig::clear_configuration();
        std::system(("rm -rf " + dir).c_str());
        LogCaptureTest::TearDown();
    }

    // This host in region `region`, whose stanza (when `managers` is not
    // null) names `managers`; rm1 and rm2 are machines of the region.
    void configure(const std::string& region, const char* managers) {
        std::string text = "CENTRAL_MANAGER_LIST = rm1\nLOG_DIRECTORY = " + dir +
                           "\nREGION_MGR = /bin/sh\nREGION_MGR_LOG = RegionLog\n";
        text += "machine " + self() + " {\n REGION = " + region + "\n}\n";
        text += "machine rm1 {\n REGION = east\n}\nmachine rm2 {\n REGION = east\n}\n";
        if (managers) text += "region east {\n REGION_MGR_LIST = " + std::string(managers) + "\n}\n";
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text(text.c_str(), "test", errors), 1) << errors.text().data();
    }

    static std::string self() { return official_hostname().data(); }

    std::string dir;
};

TEST_F(RegionFailover, TheRoleComesFromTheRegionsManagerList) {
    struct Case {
        const char* name;
        std::string region;
        std::string managers;
        int state;
        int machine_type;
        const char* logged;
    };
    const Case cases[] = {
        {"primary", "east", self() + " rm1", 2, 0x200, "This machine is in region east."},
        {"alternate after an unknown name", "east", "rm1 ghost " + self(), 1, 0x400,
         "Region manager ghost of region east is no machine of the configuration; it is left out."},
        {"not a manager", "east", "rm1 rm2", 0, 0, "This machine is in region east."},
        {"only unknown names", "east", "ghost", 0, 0, "Region east has no region manager machine."},
        {"no such region", "west", "rm1 " + self(), 0, 0, "No region definition."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        configure(c.region, c.managers.c_str());
        Master master(1);
        ManagerFailover& f = *master.failover(Master::REGMGR);
        f.init();
        EXPECT_EQ(f.state(), c.state);
        EXPECT_EQ(f.machineType(), c.machine_type);
        EXPECT_EQ(f.active(), c.state == 2);
        EXPECT_TRUE(sink.contains(c.logged)) << sink.text();
        EXPECT_FALSE(f.listed("ghost"));
        Machine::clear_machine_table();
    }
}

// The primary of a region that the next configuration no longer has keeps
// no role: it does not run the region manager any more and holds no list.
TEST_F(RegionFailover, AVanishedRegionLeavesNoRoleBehind) {
    configure("east", (self() + " rm1").c_str());
    Master master(1);
    ManagerFailover& f = *master.failover(Master::REGMGR);
    f.init();
    ASSERT_TRUE(f.active());
    ASSERT_TRUE(f.listed("rm1"));
    configure("east", nullptr);
    sink.clear();
    f.init();
    EXPECT_TRUE(sink.contains("No region definition.")) << sink.text();
    EXPECT_FALSE(f.active());
    EXPECT_EQ(f.machineType(), 0);
    EXPECT_FALSE(f.listed("rm1"));
    EXPECT_EQ(f.period(), 0);
}

// A region manager's heartbeat counts only from a manager of this machine's
// region, and only from a machine of the configuration.
TEST_F(RegionFailover, HeartbeatsComeOnlyFromTheRegionsManagers) {
    configure("east", ("rm1 " + self()).c_str());
    Master master(1);
    ManagerFailover& f = *master.failover(Master::REGMGR);
    f.init();
    ASSERT_EQ(f.state(), 1);
    Machine* rm2 = Machine::get_machine("rm2");
    Machine* rm1 = Machine::get_machine("rm1");
    failover_heartbeat_datagram(RegMgrHeartbeatCmd, rm2, true);
    EXPECT_TRUE(sink.contains("BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine rm2")) << sink.text();
    failover_heartbeat_datagram(RegMgrHeartbeatCmd, rm1, false);
    EXPECT_TRUE(sink.contains("RegMgrHeartbeat from rm1 refused: the sender is not a master of the cluster."))
        << sink.text();
    sink.clear();
    failover_heartbeat_datagram(RegMgrHeartbeatCmd, rm1, true);
    EXPECT_TRUE(sink.contains("Received heartbeat from machine = rm1")) << sink.text();
    EXPECT_FALSE(sink.contains("refused")) << sink.text();
    rm1->rel_ref(__PRETTY_FUNCTION__);
    rm2->rel_ref(__PRETTY_FUNCTION__);
}

// Region manager notices: from the local region manager (an empty record)
// or naming the manager (from another master); each must concern a manager
// of this machine's region, and a timeout report must come from this
// machine.
TEST_F(RegionFailover, NoticesAndReportsAreCheckedAgainstTheRegion) {
    struct Case {
        const char* name;
        std::string managers;
        unsigned int code;
        std::string sender;
        const char* payload;  // null: an empty record
        const char* logged;
        const char* record;   // Corv_RegMgr afterwards, "" for none
    };
    const std::string me = self();
    const Case cases[] = {
        {"a notice naming a machine that is no manager of the region", "rm1 " + me, RegMgrNotifyCmd, "rm1", "rm2",
         "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine rm2", ""},
        {"a notice naming the primary on an alternate", "rm1 " + me, RegMgrNotifyCmd, "rm1", "rm1",
         "REGMGR_NOTIFY: Received new region manager: rm1", "rm1"},
        {"a notice on a machine of the region that is no manager", "rm1 rm2", RegMgrNotifyCmd, "rm1", "rm2",
         "Switching region manager to rm2", "rm2"},
        {"the primary keeps its own", me + " rm1", RegMgrNotifyCmd, "rm1", "rm1",
         "REGMGR_NOTIFY: Received new region manager: rm1", ""},
        {"the local region manager of a manager machine", "rm1 " + me, RegMgrNotifyCmd, me, nullptr,
         "REGMGR_NOTIFY: Notification received from local RegMgr.", ""},
        {"a local region manager where none belongs", "rm1 rm2", RegMgrNotifyCmd, me, nullptr,
         "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.", ""},
        {"a timeout report from another machine", "rm1 " + me, RegMgrTimeoutCmd, "rm1", "rm1",
         "RegMgrTimeout from rm1 refused: it comes from another machine than this one.", ""},
        {"a timeout report naming another manager", "rm1 " + me, RegMgrTimeoutCmd, me, "rm2",
         "A daemon's region manager \"rm2\" does not match master's \"rm1\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        configure("east", c.managers.c_str());
        Master master(1);
        master.failover(Master::REGMGR)->init();
        const string payload(c.payload ? c.payload : "");
        failover_received(c.code, string(c.sender.c_str()), true, c.payload ? &payload : nullptr);
        EXPECT_TRUE(sink.contains(c.logged)) << sink.text();
        std::ifstream in(dir + "/Corv_RegMgr");
        std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(recorded, c.record);
        Machine::clear_machine_table();
    }
}

}  // namespace
