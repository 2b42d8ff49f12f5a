#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/ClusterSecurity.h"
#include "config/CvClass.h"
#include "config/CvClassUser.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/ConnectionRegistry.h"
#include "security/SecuritySettings.h"
#include "config/CvGroup.h"
#include "config/CvMCluster.h"
#include "config/CvMachine.h"
#include "config/CvMachineGroup.h"
#include "config/CvUser.h"
#include "config/Expression.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/corv-config-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        std::filesystem::remove_all(dir);
    }

    // Writes the files (the first is the main file) and reads them.
    int load(const Files& files, ConfigErrors& errors) {
        for (const auto& [name, text] : files) std::ofstream(dir + "/" + name) << text;
        return CvConfig::read_config((dir + "/" + files[0].first).c_str(), errors);
    }
    int load(const std::string& text, ConfigErrors& errors) { return load(Files{{"Corv_config", text}}, errors); }

    std::string dir;
};

struct ValueCase {
    const char* what;
    const char* text;
    std::function<void()> check;
};

TEST_F(ConfigTest, GlobalKeywordsReachTheClusterAccessors) {
    const ValueCase cases[] = {
        {"defaults", "", [] {
             CvCluster* c = CvConfig::this_cluster;
             EXPECT_EQ(c->get_max_top_dogs(), 1);
             EXPECT_TRUE(c->isBackfill());
             EXPECT_EQ(c->get_cm_stream_port(), 9614);
             EXPECT_EQ(c->get_cm_collector_stream_port(), 9612);
             EXPECT_EQ(c->get_machprio(), nullptr);
             EXPECT_EQ(c->get_multicluster(), 0);
             EXPECT_EQ(c->get_preemption_support_type(), PMPT_SUP_NONE);
         }},
        {"integers and intervals",
         "MIN_CM_CYCLE_DELAY = 10\nMAX_CM_CYCLE_DELAY = 0\nMAX_TOP_DOGS = 4\nCM_RESCAN_QUEUE = 5\n"
         "CM_PARALLEL_HOLD = 9\nCM_REMOVE_COMPLETED = 7\nCM_REJECT_DEFER = 8\nMACHINE_UPDATE_INTERVAL = 0\n"
         "CM_RECALCULATE_SYSPRIO_INTERVAL = 30\nCM_HEARTBEAT_INTERVAL = 11\nMAX_LOG_SIZE = 5000000000\n",
         [] {
             CvCluster* c = CvConfig::this_cluster;
             EXPECT_EQ(c->get_min_cm_cycle_delay(), 10);
             EXPECT_EQ(c->get_max_cm_cycle_delay(), 0);
             EXPECT_EQ(c->get_max_top_dogs(), 4);
             EXPECT_EQ(c->get_cm_rescan_queue(), 5);
             EXPECT_EQ(c->get_cm_parallel_hold(), 9);
             EXPECT_EQ(c->get_cm_remove_completed(), 7);
             EXPECT_EQ(c->get_cm_reject_defer(), 8);
             EXPECT_EQ(c->get_machine_update_interval(), 0);
             EXPECT_EQ(c->get_cm_recalculate_sysprio_interval(), 30);
             EXPECT_EQ(c->get_cm_heartbeat_interval(), 11);
             EXPECT_EQ(c->get_max_log_size(), 5000000000L);
         }},
        {"choices, flags, floats and text",
         "SCHEDULER_TYPE = api\nFESK = yes\nQZ_SUPPORT = TRUE\nCOPY_STEP_FOR_QUERY = on\nDSTG_TIME = AT_SUBMIT\n"
         "CM_LOADAVG_INCREMENT = 1.25\nRAS_DIRECTORY = /var/ras\nRESERVATION_PRIORITY = High\n"
         "PREEMPTION_SUPPORT = full\n",
         [] {
             CvCluster* c = CvConfig::this_cluster;
             EXPECT_TRUE(c->isApi());
             EXPECT_FALSE(c->isBackfill());
             EXPECT_EQ(c->get_fesk(), 1);
             EXPECT_TRUE(c->qzSupported());
             EXPECT_TRUE(c->qzActive());
             EXPECT_EQ(c->get_copy_step_for_query(), 1);
             EXPECT_EQ(c->get_dstg_time(), DSTG_AT_SUBMIT);
             EXPECT_DOUBLE_EQ(c->get_cm_loadavg_increment(), 1.25);
             EXPECT_STREQ(c->get_ras_directory().data(), "/var/ras");
             EXPECT_TRUE(c->reservationPriorityHigh());
             EXPECT_EQ(c->get_preemption_support_type(), PMPT_SUP_FULL);
         }},
        {"lists and continued lines",
         "SCHEDULE_BY_RESOURCES = ConsumableCpus, \\\n   ConsumableMemory  # two\nADMINISTRATOR_LIST = ann bob\n",
         [] {
             CvCluster* c = CvConfig::this_cluster;
             ASSERT_EQ(c->get_schedule_by_resources().size(), 2);
             EXPECT_TRUE(c->scheduleBy("consumablememory"));
             EXPECT_TRUE(c->scheduleBy("ConsumableCpus"));
             EXPECT_FALSE(c->scheduleBy("Consumable"));
             EXPECT_EQ(c->get_administrator_list().size(), 2);
         }},
        {"expressions and this host",
         "MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0\nCENTRAL_MANAGER_LIST = @local other\n", [] {
             CvCluster* c = CvConfig::this_cluster;
             ASSERT_NE(c->get_machprio(), nullptr);
             EXPECT_STREQ(expression_name(c->get_machprio()), "MACHPRIO");
             EXPECT_TRUE(c->changes().isSet(CV_VarMachprioExpression));
             ASSERT_NE(c->get_sysprio(), nullptr);
             ASSERT_EQ(c->get_central_manager_list().size(), 2);
             EXPECT_STREQ(c->get_central_manager_list()[0].data(), official_hostname().data());
         }},
        {"security settings", "MUNGE_SOCKET = /run/test/munge.sock\nDAEMON_USER = corvane\n", [] {
             load_security_settings(*CvConfig::this_cluster);
             EXPECT_STREQ(security_settings().munge_socket.data(), "/run/test/munge.sock");
             EXPECT_STREQ(security_settings().admin_user.data(), "corvane");
             security_settings() = SecuritySettings{};
         }},
        {"connection caps", "MAX_CONNECTIONS = 300\nMAX_CONNECTIONS_PER_PEER = 0\n", [] {
             CvCluster* c = CvConfig::this_cluster;
             load_connection_limits(c->get_max_connections(), c->get_max_connections_per_peer());
             EXPECT_EQ(connection_limits().max_connections, 300);
             EXPECT_EQ(connection_limits().max_per_peer, ConnectionLimits::DEFAULT_MAX_PER_PEER);   // 0 keeps it
             connection_limits() = ConnectionLimits{};
         }},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigErrors errors;
        ASSERT_EQ(load(c.text, errors), 1) << errors.text().data();
        ASSERT_NE(CvConfig::this_cluster, nullptr);
        c.check();
    }
}

TEST_F(ConfigTest, ErrorsNameFileAndLine) {
    struct ErrorCase {
        const char* what;
        Files files;
        std::vector<std::string> expected;  // "<file>:<line>: <start of message>"
    };
    const ErrorCase cases[] = {
        {"unknown keyword", {{"main", "MAX_TOP_DOGS = 2\nNO_SUCH_THING = 1\n"}},
         {"main:2: unknown keyword NO_SUCH_THING in the global keywords"}},
        {"bad values",
         {{"main", "MAX_TOP_DOGS = many\nFESK = maybe\nSCHEDULER_TYPE = fast\nCM_LOADAVG_INCREMENT = 1.x\n"}},
         {"main:1: bad value \"many\" for MAX_TOP_DOGS", "main:2: bad value \"maybe\" for FESK",
          "main:3: bad value \"fast\" for SCHEDULER_TYPE", "main:4: bad value \"1.x\" for CM_LOADAVG_INCREMENT"}},
        {"missing brace", {{"main", "\nclass a {\n  PRIORITY = 1\n"}}, {"main:2: class stanza \"a\" is not closed"}},
        {"stray brace", {{"main", "}\n"}}, {"main:1: \"}\" without an open stanza"}},
        {"not a statement", {{"main", "MAX_TOP_DOGS 3\n"}}, {"main:1: expected"}},
        {"keyword twice", {{"main", "FESK = 1\nfesk = 0\n"}}, {"main:2: fesk is given twice (first at"}},
        {"unknown stanza type", {{"main", "printer p {\n}\n"}}, {"main:1: unknown stanza type \"printer\""}},
        {"stanza keyword of another type", {{"main", "user u {\n  PRIORITY = 3\n}\n"}},
         {"main:2: unknown keyword PRIORITY in a user stanza"}},
        {"stanza twice", {{"main", "group g {\n}\ngroup g {\n}\n"}}, {"main:3: group stanza \"g\" is given twice"}},
        {"sub-stanza where none belongs", {{"main", "user u {\n  class c {\n  }\n}\n"}},
         {"main:2: a user stanza holds no class stanzas"}},
        {"bad expression", {{"main", "MACHPRIO = 0 - (\n"}}, {"main:1: bad expression for MACHPRIO"}},
        {"errors in an included file carry its name and line",
         {{"main", "MAX_TOP_DOGS = 2\nADMIN_FILE = admin\n"}, {"admin", "\n\nclass c {\n  BOGUS = 1\n}\n"}},
         {"admin:4: unknown keyword BOGUS in a class stanza"}},
        {"missing included file", {{"main", "ADMIN_FILE = nowhere\n"}}, {"main:1: cannot read"}},
        {"file including itself", {{"main", "ADMIN_FILE = main\n"}}, {"main:1: "}},
        {"include inside a stanza", {{"main", "class c {\n ADMIN_FILE = x\n}\n"}},
         {"main:2: ADMIN_FILE is allowed only outside stanzas"}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigErrors errors;
        EXPECT_EQ(load(c.files, errors), 0);
        ASSERT_EQ(errors.count(), static_cast<int>(c.expected.size())) << errors.text().data();
        for (int i = 0; i < errors.count(); ++i) {
            const std::string message = errors[i].data();
            const std::string expected = dir + "/" + c.expected[i];
            EXPECT_EQ(message.compare(0, expected.size(), expected), 0) << message;
        }
    }
}

TEST_F(ConfigTest, AFailedReadingKeepsTheConfigurationInForce) {
    ConfigErrors errors;
    ASSERT_EQ(load("MAX_TOP_DOGS = 3\n", errors), 1);
    const int generation = CvConfig::global_config_count;
    EXPECT_EQ(load("MAX_TOP_DOGS = 4\nWRONG = 1\n", errors), 0);
    EXPECT_EQ(CvConfig::global_config_count, generation);
    EXPECT_EQ(CvConfig::this_cluster->get_max_top_dogs(), 3);
}

TEST_F(ConfigTest, TheShippedDefaultLoads) {
    const std::string etc = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
                            "etc" / "Corv_config";
    ConfigErrors errors;
    ASSERT_EQ(CvConfig::read_config(etc.c_str(), errors), 1) << errors.text().data();
    ASSERT_NE(CvConfig::this_cluster, nullptr);
    EXPECT_STREQ(CvConfig::this_cluster->get_central_manager_list()[0].data(), official_hostname().data());
    EXPECT_NE(CvConfig::this_cluster->get_machprio(), nullptr);
    Machine* local = Machine::find_machine(official_hostname().data());
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->isCurrent());
    EXPECT_EQ(static_cast<CvMachine*>(local)->get_max_jobs_scheduled(), -1);
    local->rel_ref(nullptr);
    CvConfig* klass = CvConfig::find_stanza("No_Class", CV_ClassType);
    ASSERT_NE(klass, nullptr);
    klass->rel_ref(nullptr);
}

TEST_F(ConfigTest, TheDefaultStanzaSuppliesWhatAStanzaLeavesOut) {
    ConfigErrors errors;
    ASSERT_EQ(load("user default {\n MAX_JOBS_QUEUED = 7\n FAIR_SHARES = 3\n}\n"
                   "user ann {\n FAIR_SHARES = 10\n}\n"
                   "class default {\n PRIORITY = 5\n user default {\n  MAX_QUEUED = 4\n }\n"
                   " user bob {\n  MAX_JOBS = 2\n }\n}\n"
                   "class batch {\n MAX_TOTAL_TASKS = 64\n user ann {\n  MAX_IDLE = 1\n }\n}\n",
                   errors),
              1)
        << errors.text().data();

    auto* ann = static_cast<CvUser*>(CvConfig::find_stanza("ann", CV_UserType));
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->get_fair_shares(), 10);
    EXPECT_EQ(ann->get_max_jobs_queued(), 7);
    EXPECT_EQ(ann->get_max_jobs_running(), -1);
    ann->rel_ref(nullptr);
    EXPECT_EQ(CvConfig::find_stanza("carl", CV_UserType), nullptr);
    auto* fallback = static_cast<CvUser*>(CvConfig::get_stanza("default", CV_UserType));
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->get_fair_shares(), 3);
    fallback->rel_ref(nullptr);
    // Types the files never mention still have their default stanza.
    CvConfig* group = CvConfig::get_stanza("default", CV_GroupType);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(static_cast<CvGroup*>(group)->get_max_total_tasks(), -1);
    group->rel_ref(nullptr);

    auto* batch = static_cast<CvClass*>(CvConfig::find_stanza("batch", CV_ClassType));
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->get_priority(), 5);
    EXPECT_EQ(batch->get_max_total_tasks(), 64);
    struct SubCase {
        const char* user;
        int max_queued, max_idle, max_jobs;
    };
    // ann: own sub-stanza over the class's default; bob: inherited from the
    // default class; default: the default class's.
    for (const SubCase& s : {SubCase{"ann", 4, 1, -1}, SubCase{"bob", 4, -1, 2}, SubCase{"default", 4, -1, -1}}) {
        SCOPED_TRACE(s.user);
        auto* sub = static_cast<CvClassUser*>(batch->find_substanza(s.user, CV_ClassUserType));
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->getMaxQueued(), s.max_queued);
        EXPECT_EQ(sub->getMaxIdle(), s.max_idle);
        EXPECT_EQ(sub->getMaxJobs(), s.max_jobs);
        sub->rel_ref(nullptr);
    }
    EXPECT_EQ(batch->find_substanza("zed", CV_ClassUserType), nullptr);
    batch->rel_ref(nullptr);
}

TEST_F(ConfigTest, StanzasAreFoundByReferenceAndOutliveAReconfiguration) {
    ConfigErrors errors;
    ASSERT_EQ(load("class c {\n PRIORITY = 1\n}\n", errors), 1);
    CvConfig* held = CvConfig::find_stanza("c", CV_ClassType);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->display_ref(), 2);
    EXPECT_TRUE(held->inUse());
    CvConfig* again = CvConfig::find_stanza("c", CV_ClassType);
    EXPECT_EQ(again, held);
    EXPECT_EQ(held->display_ref(), 3);
    again->rel_ref(nullptr);
    EXPECT_EQ(held->display_ref(), 2);

    ASSERT_EQ(load("class c {\n PRIORITY = 2\n}\n", errors), 1);
    // The old stanza lives on for its holder, no longer current.
    EXPECT_EQ(held->display_ref(), 1);
    EXPECT_FALSE(held->inUse());
    EXPECT_FALSE(held->isCurrent());
    EXPECT_EQ(static_cast<CvClass*>(held)->get_priority(), 1);
    CvConfig* fresh = CvConfig::find_stanza("c", CV_ClassType);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->isCurrent());
    EXPECT_EQ(static_cast<CvClass*>(fresh)->get_priority(), 2);
    fresh->rel_ref(nullptr);
    held->rel_ref(nullptr);
}

TEST_F(ConfigTest, GenerationsDecideWhatIsCurrent) {
    CvConfig object;
    object.get_ref(nullptr);
    object.refresh(nullptr);
    EXPECT_TRUE(object.isCurrent());
    CvConfig::set_config_count(CvConfig::global_config_count + 1);
    EXPECT_FALSE(object.isCurrent());
    object.refresh(nullptr);
    EXPECT_TRUE(object.isCurrent());
    EXPECT_EQ(object.generation(), CvConfig::global_config_count);
}

TEST_F(ConfigTest, MachinesOfAnEarlierReadingAreNotCurrent) {
    ConfigErrors errors;
    ASSERT_EQ(load("machine default {\n MAX_JOBS_SCHEDULED = 3\n}\nmachine alpha {\n SUPER_NODE = 2\n}\n"
                   "machine beta {\n}\n",
                   errors),
              1)
        << errors.text().data();
    auto* alpha = static_cast<CvMachine*>(Machine::find_machine("ALPHA"));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->get_super_node(), 2);
    EXPECT_EQ(alpha->get_max_jobs_scheduled(), 3);
    EXPECT_TRUE(alpha->isCurrent());
    ASSERT_EQ(load("machine beta {\n MAX_JOBS_SCHEDULED = 9\n}\n", errors), 1);
    EXPECT_FALSE(alpha->isCurrent());
    auto* beta = static_cast<CvMachine*>(CvConfig::find_stanza("beta", CV_MachineType));
    ASSERT_NE(beta, nullptr);
    EXPECT_TRUE(beta->isCurrent());
    EXPECT_EQ(beta->get_max_jobs_scheduled(), 9);
    // A machine the configuration does not name takes the default stanza.
    auto* gamma = static_cast<CvMachine*>(Machine::get_machine("gamma"));
    EXPECT_FALSE(gamma->isCurrent());
    EXPECT_EQ(gamma->get_max_jobs_scheduled(), -1);
    for (Machine* m : {static_cast<Machine*>(alpha), static_cast<Machine*>(beta), static_cast<Machine*>(gamma)})
        m->rel_ref(nullptr);
}

TEST_F(ConfigTest, MachineGroupsHandTheirKnownMembersToAFunctor) {
    ConfigErrors errors;
    ASSERT_EQ(load("machine a {\n}\nmachine b {\n}\nmachine_group g {\n MACHINE_LIST = a b ghost a\n}\n", errors), 1)
        << errors.text().data();
    auto* group = static_cast<CvMachineGroup*>(CvConfig::find_stanza("g", CV_MachineGroupType));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->member_count(), 3);
    struct Collect {
        void operator()(CvMachine* m) { names.push_back(m->name.data()); }
        std::vector<std::string> names;
    } collect;
    group->traverseMemberMachines(collect, CvMachineGroup::READ);
    std::sort(collect.names.begin(), collect.names.end());
    EXPECT_EQ(collect.names, (std::vector<std::string>{"a", "b"}));
    group->rel_ref(nullptr);
}

TEST_F(ConfigTest, ClusterStanzasMakeTheMulticlusterAndResourcesTheirAmounts) {
    struct Case {
        const char* what;
        const char* text;
        bool multicluster, main, local;
    };
    const Case cases[] = {
        {"no cluster stanzas", "", false, false, false},
        {"local main cluster",
         "cluster east {\n LOCAL = true\n MAIN_SCALE_ACROSS_CLUSTER = true\n}\ncluster west {\n}\n", true, true,
         false},
        {"local member of a scale-across main",
         "cluster east {\n LOCAL = true\n ALLOW_SCALE_ACROSS_JOBS = true\n}\n"
         "cluster west {\n MAIN_SCALE_ACROSS_CLUSTER = true\n}\n",
         true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigErrors errors;
        ASSERT_EQ(load(c.text, errors), 1) << errors.text().data();
        CvCluster* cluster = CvConfig::this_cluster;
        EXPECT_EQ(cluster->get_multicluster() != 0, c.multicluster);
        EXPECT_EQ(cluster->isScaleAcrossMain(), c.main);
        EXPECT_EQ(cluster->isScaleAcrossLocal(), c.local);
        CvMCluster* main = cluster->getMainCluster();
        EXPECT_EQ(main != nullptr, c.main || c.local);
        if (main) main->rel_ref(nullptr);
        CvMCluster::clearClusters();
    }

    ConfigErrors errors;
    ASSERT_EQ(load("FLOATING_RESOURCES = licenses(10) tapes(2)\n", errors), 1) << errors.text().data();
    CvResource* licenses = CvConfig::this_cluster->getResource("Licenses", 0);
    ASSERT_NE(licenses, nullptr);
    EXPECT_EQ(CvConfig::this_cluster->getResource("disks", 0), nullptr);
    EXPECT_EQ(CvConfig::this_cluster->getResource("licenses"), licenses);
    EXPECT_EQ(load("FLOATING_RESOURCES = licenses(ten)\n", errors), 0);
    EXPECT_NE(std::string(errors.text().data()).find("Corv_config:1: bad value \"licenses(ten)\""), std::string::npos)
        << errors.text().data();
}

TEST_F(ConfigTest, TheConfigurationFileComesFromTheEnvironmentOrTheMasterFile) {
    const char* saved = std::getenv("CORV_CONFIG");
    setenv("CORV_CONFIG", "/somewhere/Corv_config", 1);
    EXPECT_STREQ(CvConfig::config_file_path().data(), "/somewhere/Corv_config");
    if (saved)
        setenv("CORV_CONFIG", saved, 1);
    else
        unsetenv("CORV_CONFIG");

    const std::string master = dir + "/Corv.cfg";
    std::ofstream(master) << "# master\nCorvDB = none\n  CorvConfig =  /etc/x/Corv_config  \n";
    char* value = get_config_value(master.c_str(), "CorvConfig");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "/etc/x/Corv_config");
    free(value);
    EXPECT_EQ(get_config_value(master.c_str(), "CorvGroupid"), nullptr);
    EXPECT_EQ(get_config_value((dir + "/absent").c_str(), "CorvConfig"), nullptr);
}

}  // namespace
