/*
 * Runs the daemon's parameter pass on small configurations and checks the lines it logs, the
 * values it leaves on the daemon and the delays of its timed queues. The fixture gives each test
 * its own directory and a new daemon; `runParameters` writes a configuration there, points
 * CORV_CONFIG at it and calls `init_params`, after which the tests look at the sink or at the
 * daemon. A test that runs the pass again on the same daemon checks a reconfiguration, while one
 * that loops over unrelated cases makes a new daemon for each. The environment and the static
 * configuration and machine tables outlive a test, so the fixture clears them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "scheduling/Scheduler.h"
#include "daemon/cm.h"
#include "config/CvCluster.h"
#include "support/LogCapture.h"

namespace {

// Each case is a configuration; the parameter pass reads it as the daemon
// does (CORV_CONFIG) and must log these lines and not those.
class CentralManagerParametersTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/cmparamsXXXXXX";
        // A failure here leaves `SetUp` with `daemon` still null; googletest then skips the test
        // body but still runs `TearDown`, where deleting null does nothing.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        CvConfig::clear_configuration();
        daemon = new cm;
    }
    void TearDown() override {
        delete daemon;
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        // Variables set by one test stay in the process: a CV_SIMULATOR left at 1 could bring up
        // the line that the "defaults" case says must not be logged.
        unsetenv("CORV_CONFIG");
        unsetenv("CV_SIMULATOR");
        unsetenv("CORV_MIN_MACHINES_PER_THREAD");
        std::system(("rm -rf " + dir).c_str());
        LogCaptureTest::TearDown();
    }

    // Writes the configuration (with the test's directories and the CM
    // category on) and runs the parameter pass on it.
    void runParameters(const std::string& keywords) {
        const std::string path = dir + "/Corv_config";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before `init_params` reads it. The fixed lines come first, and the case's
        // keywords follow them.
        std::ofstream(path) << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir
                            << "\nDEBUGFLAGS = D_CM D_FAIRSHARE\n"
                            << keywords;
        setenv("CORV_CONFIG", path.c_str(), 1);
        daemon->init_params();
    }

    std::string dir;
    // Owned by the fixture. A test may delete it and put another in its place; `TearDown` deletes
    // whichever is there at the end.
    cm* daemon = nullptr;
};

// One configuration with the text fragments expected in the log and those that must be absent. The
// order of the fragments is not checked, only whether each occurs.
struct ParameterCase {
    const char* what;
    const char* keywords;
    std::vector<const char*> logged;
    std::vector<const char*> not_logged;
};

// The interval cases fix the lower limit. With a minimum delay of 10, a rescan of 5 is replaced by
// 30 and a parallel hold of 9 by 50, but 10 is kept for both, so the limit itself is allowed. The
// maximum delay is not held to the minimum: 3 is kept beside 10.
const ParameterCase kCases[] = {
    {"defaults",
     "",
     {"Min_CM_cycle_delay = 5\n", "Max_CM_cycle_delay = 60\n", "CM Rescan Queue Interval = 15\n",
      "Negotiator Parallel Hold Interval = 300\n", "CM Remove Completed Interval = 0\n",
      "CM Reject Defer Interval = 60\n", "CM Loadavg Increment = 0.500000\n", "Machine Update Interval = 300\n",
      "CM Recalculate sysprio Interval = 0\n",
      "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n",
      "\"MACHPRIO\" expression not specified in config file\n",
      "\"SYSPRIO\" expression not specified in config file\n"},
     {"Invalid Negotiator Rescan", "not specified, default of", "FESK(init_params)", "Local CM polling",
      "CV_SIMULATOR", "QZ: ERROR"}},
    {"rescan below the minimum delay",
     "MIN_CM_CYCLE_DELAY = 10\nCM_RESCAN_QUEUE = 5\nCM_PARALLEL_HOLD = 9\n",
     {"Invalid Negotiator Rescan Queue Interval = 5 specified, default will be used.\n",
      "CM Rescan Queue Interval = 30\n",
      "Negotiator Parallel Hold Interval not specified, default of 50 will be used.\n",
      "Negotiator Parallel Hold Interval = 50\n"},
     {}},
    {"intervals at the minimum delay",
     "MIN_CM_CYCLE_DELAY = 10\nMAX_CM_CYCLE_DELAY = 3\nCM_RESCAN_QUEUE = 10\nCM_PARALLEL_HOLD = 10\n",
     {"Min_CM_cycle_delay = 10\n", "Max_CM_cycle_delay = 3\n", "CM Rescan Queue Interval = 10\n",
      "Negotiator Parallel Hold Interval = 10\n"},
     {"Invalid Negotiator Rescan", "not specified, default of"}},
    {"expressions given, other kinds and values",
     "MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0\nSCHEDULER_TYPE = HOLD_AND_DEFER\nFESK = true\n"
     "CM_LOADAVG_INCREMENT = 1.25\nMACHINE_UPDATE_INTERVAL = 0\nCM_RECALCULATE_SYSPRIO_INTERVAL = 120\n",
     {"The Hold_and_Defer scheduler will be used.\n",
      "FESK(init_params): max_steps_running_per_machine is being set to 64.\n", "CM Loadavg Increment = 1.250000\n",
      "Machine Update Interval = 0\n", "CM Recalculate sysprio Interval = 120\n"},
     {"expression not specified"}},
    {"API scheduler",
     "SCHEDULER_TYPE = API\n",
     {"The API scheduler will be used, the bitmap is currently 32 bit long .n"},
     {"BACKFILL"}},
    {"Quazel support without its control system",
     "QZ_SUPPORT = true\n",
     {"CV: QZ: ERROR - Could not initialize the Quazel Library\n"},
     {}},
};

TEST_F(CentralManagerParametersTest, ParameterPassLogsItsLinesPerConfiguration) {
    for (const ParameterCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // A daemon keeps the scheduler it chose first, so reusing one would let the first case
        // decide what the HOLD_AND_DEFER and API cases log.
        delete daemon;
        CvConfig::clear_configuration();
        // Emptied once the old daemon is gone and before the new one is made, so that only lines
        // from this case's daemon and its pass are searched.
        sink.clear();
        daemon = new cm;
        runParameters(c.keywords);
        for (const char* line : c.logged) EXPECT_TRUE(sink.contains(line)) << line << "\n" << sink.text();
        for (const char* line : c.not_logged) EXPECT_FALSE(sink.contains(line)) << line;
    }
}

// The configuration's tables are described right after the environment
// switches, before the cycle delays.
TEST_F(CentralManagerParametersTest, ConfigurationTablesAreDescribedBeforeTheCycleDelays) {
    // Two class stanzas and one user stanza are counted as 3 and 2 because of the defaults; the
    // machine table gets no such extra, so one machine stanza counts as 1.
    std::ofstream(dir + "/Corv_admin") << "class short {\n}\nclass long {\n}\nuser ann {\n}\nmachine m1 {\n}\n";
    runParameters("ADMIN_FILE = " + dir + "/Corv_admin\n");
    const std::string text = sink.text();
    // The default stanza of each type counts too.
    const size_t classes = text.find("CM configuration: 3 Class stanzas\n");
    EXPECT_NE(text.find("CM configuration: 2 User stanzas\n"), std::string::npos) << text;
    const size_t machines = text.find("CM configuration: 1 machines in the machine table\n");
    EXPECT_NE(classes, std::string::npos) << text;
    EXPECT_NE(machines, std::string::npos) << text;
    EXPECT_LT(machines, text.find("Min_CM_cycle_delay"));
}

// The delays of the assigned, inactive and reject queues follow the
// configuration, also when it is read again.
TEST_F(CentralManagerParametersTest, TimedQueuesTakeTheirDelaysFromEveryReading) {
    // The delays come from CM_PARALLEL_HOLD, CM_REMOVE_COMPLETED and CM_REJECT_DEFER, in that
    // order. In the second row the hold of 9 is below the minimum delay of 10 and becomes 50; in
    // the third, 20 is taken as given.
    const struct {
        const char* keywords;
        int assigned, inactive, reject;
    } readings[] = {
        {"", 300, 0, 60},
        {"MIN_CM_CYCLE_DELAY = 10\nCM_PARALLEL_HOLD = 9\nCM_REMOVE_COMPLETED = 30\nCM_REJECT_DEFER = 45\n", 50, 30, 45},
        {"CM_PARALLEL_HOLD = 20\nCM_REMOVE_COMPLETED = 7\nCM_REJECT_DEFER = 8\n", 20, 7, 8},
    };
    for (const auto& r : readings) {
        SCOPED_TRACE(r.keywords);
        runParameters(r.keywords);   // the same daemon: a reconfiguration's pass
        EXPECT_EQ(daemon->assignedqueue.delay_time(), r.assigned);
        EXPECT_EQ(daemon->inactivequeue.delay_time(), r.inactive);
        EXPECT_EQ(daemon->rejectqueue.delay_time(), r.reject);
    }
}

TEST_F(CentralManagerParametersTest, ValuesAreStoredOnTheDaemon) {
    runParameters("MIN_CM_CYCLE_DELAY = 10\nMAX_CM_CYCLE_DELAY = 0\nCM_RESCAN_QUEUE = 5\nMAX_TOP_DOGS = 7\n"
                  "CM_LOADAVG_INCREMENT = 2.5\nMACHINE_UPDATE_INTERVAL = 45\nCM_RECALCULATE_SYSPRIO_INTERVAL = 120\n");
    EXPECT_EQ(daemon->MinCMInterval, 10);
    // Zero is stored as given, although it is below the minimum of 10.
    EXPECT_EQ(daemon->MaxCMInterval, 0);
    // The rescan of 5 is below the minimum delay of 10, so the replacement value is what gets
    // stored.
    EXPECT_EQ(daemon->CMRescanQueue, 30);
    EXPECT_EQ(daemon->max_top_dogs, 7);
    EXPECT_DOUBLE_EQ(daemon->CMLoadAvgIncrement, 2.5);
    EXPECT_EQ(daemon->max_steps_running_per_machine, 2147483647);
    // The configuration gives seconds and the interval threads take milliseconds: 45 becomes
    // 45000, and the 120 below becomes 120000.
    EXPECT_EQ(daemon->monitor_thread.interval(), 45000);
    EXPECT_EQ(daemon->rebalance_thread.interval(), 120000);
    EXPECT_EQ(daemon->clean_qz_blocks_thread.interval(), 0);
    EXPECT_EQ(daemon->localCMPollingThread.interval(), 0);
    ASSERT_NE(CvConfig::this_cluster, nullptr);
    // The keywords set neither expression, yet the cluster must have both after the pass.
    EXPECT_NE(CvConfig::this_cluster->get_machprio(), nullptr);
    EXPECT_NE(CvConfig::this_cluster->get_sysprio(), nullptr);
}

TEST_F(CentralManagerParametersTest, SchedulerKindIsChosenOnceAndFeskLimitStays) {
    runParameters("SCHEDULER_TYPE = API\nFESK = true\n");
    ASSERT_NE(daemon->the_scheduler, nullptr);
    Scheduler* first = daemon->the_scheduler;
    EXPECT_EQ(first->algo_type(), API_ALGO);
    EXPECT_EQ(first->number_bits(), 32);
    EXPECT_EQ(daemon->disable_internal_scheduler, 1);
    EXPECT_EQ(daemon->max_steps_running_per_machine, 64);

    runParameters("SCHEDULER_TYPE = BACKFILL\nFESK = false\n");
    // The same pointer shows that the second pass neither replaced the scheduler nor made another
    // of the same kind.
    EXPECT_EQ(daemon->the_scheduler, first);
    EXPECT_EQ(daemon->the_scheduler->algo_type(), API_ALGO);
    // Turning FESK off again does not bring back the unlimited value of 2147483647.
    EXPECT_EQ(daemon->max_steps_running_per_machine, 64);
    // The sink is not emptied between the passes, so this covers both of them.
    EXPECT_FALSE(sink.contains("BACKFILL"));
}

TEST_F(CentralManagerParametersTest, EnvironmentSwitches) {
    struct Case {
        const char* simulator;
        const char* per_thread;
        bool simulator_logged;
        int machines_per_thread;
    };
    // Of these values only "1" turns the simulator line on; "yes" does not. Machine counts of 0
    // and -3 are both raised to 1.
    const Case cases[] = {{"1", "4", true, 4}, {"yes", "0", false, 1}, {"0", "-3", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.simulator);
        delete daemon;
        sink.clear();
        daemon = new cm;
        // Set after the daemon is constructed, so the values checked below must come from the
        // parameter pass and not from the constructor.
        setenv("CV_SIMULATOR", c.simulator, 1);
        setenv("CORV_MIN_MACHINES_PER_THREAD", c.per_thread, 1);
        runParameters("");
        EXPECT_EQ(sink.contains("CV_SIMULATOR=1; running in simulator mode.\n"), c.simulator_logged);
        EXPECT_EQ(daemon->min_machines_per_thread, c.machines_per_thread);
    }
}

TEST_F(CentralManagerParametersTest, CurrentMachinesGetTheirFirstInitialisation) {
    std::ofstream(dir + "/Corv_admin") << "machine nodeA {\n}\nmachine nodeB {\n}\n";
    // The admin file is named without its directory here, so the count of two also depends on that
    // name being found beside Corv_config.
    runParameters("ADMIN_FILE = Corv_admin\n");
    EXPECT_EQ(sink.count("Machine Number index is"), 2) << sink.text();
}

}  // namespace
