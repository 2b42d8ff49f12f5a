#include <sys/ipc.h>
#include <sys/shm.h>

#include "configurator/ConfiguratorFixture.h"
#include "support/OtherUser.h"

#include <algorithm>
#include <sstream>

namespace {

using Args = std::vector<std::string>;

TEST_F(ConfiguratorFixture, ARefreshBuildsACompleteSegmentUnderTheSeedOneKey) {
    const RunResult r = run({});
    ASSERT_EQ(r.code, 0) << r.output;
    const auto found = segments();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->first, seedKey(1));
    EXPECT_EQ(found.begin()->second, 0744);
    EXPECT_TRUE(lockIsFree(seedKey(1)));
    EXPECT_EQ(readText(kMasterFile).find("CorvConfigShmKey"), std::string::npos);
}

// How the options choose the mode, each run on a machine with one segment.
TEST_F(ConfiguratorFixture, TheOptionsChooseTheMode) {
    struct Case {
        Args args;
        int code;
        bool segment_stays;
        const char* says;
    };
    const Case cases[] = {
        {{"-d", "-u", "stop"}, 0, false, "Deleting shared memory"},     // -u drops the -d bit: update mode
        {{"-u", "stop", "-d"}, 0, false, "have been removed from"},     // -d tested first: delete mode
        {{"-u", "restart"}, 0, false, "Deleting shared memory"},        // unknown keyword, no master: removal
        {{"-c"}, 0, true, ""},                                          // like no option
        {{"-D", "classes"}, 0, true, ""},                               // not a display type: a refresh
        {{"-x"}, 2, true, "This binary should only ever be invoked"},   // unknown option
        {{"-u"}, 2, true, "Usage: Corv_configurator"},                  // -u without its keyword
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run({}).code, 0);
        ASSERT_EQ(segments().size(), 1u);
        const RunResult r = run(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << r.output;
        EXPECT_EQ(segments().size() == 1, c.segment_stays) << line;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << line << r.output;
        if (c.args[0] == "-x") {
            EXPECT_NE(r.output.find(program + " -x \n"), std::string::npos) << r.output;
        }
    }
}

TEST_F(ConfiguratorFixture, VersionPrintsOneLineBeforeAnyReading) {
    ASSERT_EQ(unlink(kMasterFile), 0);  // nothing to read
    const RunResult r = run({"-v"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_EQ(r.output.rfind("Corv_configurator", 0), 0u) << r.output;
    EXPECT_TRUE(segments().empty());
}

TEST_F(ConfiguratorFixture, WithoutMasterConfigurationDataTheRefreshFails) {
    ASSERT_EQ(unlink(kMasterFile), 0);
    const RunResult r = run({});
    EXPECT_EQ(r.code, 8);
    EXPECT_NE(r.output.find("Unable to obtain master configuration data"), std::string::npos) << r.output;
}

TEST_F(ConfiguratorFixture, ADatabaseSourceIsRefusedWithExitOne) {
    writeMaster("CorvConfig = " + config + "\nCorvDB = corvane_db\n");
    for (const Args& args : {Args{}, Args{"-d"}, Args{"-p"}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find("names the configuration database (CorvDB)"), std::string::npos) << r.output;
    }
    EXPECT_TRUE(segments().empty());
}

// A foreign segment on the seed-1 key moves the configurator to the seed-2
// key, which it records in the master configuration file, in place of an
// earlier key line, keeping the other lines, the owner and the mode.
TEST_F(ConfiguratorFixture, AForeignSegmentOnTheFirstKeyMovesToTheNextSeedAndRecordsIt) {
    writeMaster("# site file\nCorvConfigShmKey = 0\nCorvConfig = " + config + "\n");
    ASSERT_EQ(chown(kMasterFile, 12, 34), 0);
    ASSERT_EQ(chmod(kMasterFile, 0640), 0);
    ASSERT_GE(foreignSegment(seedKey(1)), 0);
    // Keys are made from the file, which the rewrite replaces: take it now.
    const key_t second = seedKey(2);
    const RunResult r = run({});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(segments()[second], 0744);
    EXPECT_EQ(readText(kMasterFile),
              "# site file\nCorvConfig = " + config + "\nCorvConfigShmKey = " + std::to_string(second) + "\n");
    struct stat st {};
    ASSERT_EQ(stat(kMasterFile, &st), 0);
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The recorded key is the one taken from now on: no further segment.
    EXPECT_EQ(run({}).code, 0);
    EXPECT_EQ(segments().size(), 2u);
}

TEST_F(ConfiguratorFixture, TheKeyComesFromTheConfigurationThenTheEnvironment) {
    struct Case {
        std::string key_line;
        std::string env;
        key_t expected;
    };
    const Case cases[] = {
        {"CorvConfigShmKey = 0\n", "1234", 1234},        // configured 0: the environment decides
        {"CorvConfigShmKey = 5678\n", "1234", 5678},     // a configured key wins
        {"", "1234", seedKey(1)},                        // no key line: the variable is not consulted
    };
    for (const Case& c : cases) {
        writeMaster("CorvConfig = " + config + "\n" + c.key_line);
        const RunResult r = run({}, {{"CORV_SHM_KEY", c.env}, {"CORV_CONFIG", config}});
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_EQ(segments().count(c.expected), 1u) << c.key_line;
    }
}

TEST_F(ConfiguratorFixture, ACurrentSegmentIsNotRewrittenAndMinusPOnlyProcesses) {
    ASSERT_EQ(run({}).code, 0);
    const uint64_t first = writeGeneration(seedKey(1));
    ASSERT_GT(first, 0u);
    EXPECT_EQ(run({}).code, 0);
    EXPECT_EQ(run({"-p"}).code, 0);
    EXPECT_EQ(writeGeneration(seedKey(1)), first);
    // -p reads the source even so: a broken file shows.
    writeText(dir + "/Corv_admin", readText(dir + "/Corv_admin") + "class broken {\n  NO_SUCH_KEYWORD = 1\n}\n");
    const RunResult r = run({"-p"});
    EXPECT_EQ(r.code, 8) << r.output;
    // A changed file makes the segment stale: the next refresh rewrites it.
    writeText(dir + "/Corv_admin", readText(sourceRoot() + "/etc/Corv_admin") + "class more {\n}\n");
    EXPECT_EQ(run({}).code, 0);
    EXPECT_GT(writeGeneration(seedKey(1)), first);
}

TEST_F(ConfiguratorFixture, ANewSegmentRemovesTheOtherConfigurationSegmentsUnlessPrivate) {
    writeMaster("CorvConfig = " + config + "\nCorvConfigShmKey = 4001\n");
    ASSERT_EQ(run({}).code, 0);
    ASSERT_GE(foreignSegment(4999), 0);
    writeMaster("CorvConfig = " + config + "\nCorvConfigShmKey = 4002\n");
    ASSERT_EQ(run({}, {{"CORV_CONFIG", config}}).code, 0);  // a private configuration keeps them
    EXPECT_EQ(segments().size(), 3u);
    writeMaster("CorvConfig = " + config + "\nCorvConfigShmKey = 4003\n");
    ASSERT_EQ(run({}).code, 0);
    const auto found = segments();
    EXPECT_EQ(found.count(4001), 0u);
    EXPECT_EQ(found.count(4002), 0u);
    EXPECT_FALSE(semaphoreSetExists(4001));
    EXPECT_EQ(found.count(4003), 1u);
    EXPECT_EQ(found.count(4999), 1u);  // not ours: left alone
}

TEST_F(ConfiguratorFixture, DeletionCountsWhatItRemovedAndLeavesForeignSegments) {
    writeMaster("CorvConfig = " + config + "\nCorvConfigShmKey = 4101\n");
    ASSERT_EQ(run({}, {{"CORV_CONFIG", config}}).code, 0);
    writeMaster("CorvConfig = " + config + "\nCorvConfigShmKey = 4102\n");
    ASSERT_EQ(run({}, {{"CORV_CONFIG", config}}).code, 0);
    // A configuration segment whose semaphore set is gone.
    ASSERT_EQ(semctl(semget(4102, 0, 0), 0, IPC_RMID), 0);
    ASSERT_GE(foreignSegment(4199), 0);
    const RunResult r = run({"-d"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("cvctl: 2 Corvane configuration semaphores and 2 Corvane shared memory segments have "
                            "been removed from "),
              std::string::npos)
        << r.output;
    const auto found = segments();
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found.count(4199), 1u);
}

// Every failure exits non-zero with a message and leaves the lock free.
TEST_F(ConfiguratorFixture, AnUnreadableSourceFailsWithAMessageAndAFreeLock) {
    ASSERT_EQ(unlink(config.c_str()), 0);
    const RunResult r = run({});
    EXPECT_EQ(r.code, 8);
    EXPECT_NE(r.output.find("cannot be read"), std::string::npos) << r.output;
    EXPECT_TRUE(lockIsFree(seedKey(1)));
    useEtcConfiguration();
    EXPECT_EQ(run({}).code, 0);
}

TEST_F(ConfiguratorFixture, AnUnwritableMasterFileFailsAndStaysAsItWas) {
    const std::string before = "CorvConfig = " + config + "\n";
    writeMaster(before);
    ASSERT_GE(foreignSegment(seedKey(1)), 0);
    ASSERT_TRUE(test_support::make_etc_read_only());
    const RunResult r = run({});
    EXPECT_EQ(r.code, 8);
    EXPECT_NE(r.output.find("cannot be recorded in /etc/Corv.cfg"), std::string::npos) << r.output;
    EXPECT_EQ(readText(kMasterFile), before);
    EXPECT_TRUE(lockIsFree(seedKey(2)));
}

// The modes that act on the installation are for root and the
// administrators; the plain refresh is for every program.
TEST_F(ConfiguratorFixture, AnOrdinaryUserIsRefusedTheAdministrativeModes) {
    const char* user = other_test_user();
    ASSERT_NE(getpwnam(user), nullptr);
    const std::string installed = dir + "/sbin/Corv_configurator";
    ASSERT_EQ(mkdir((dir + "/sbin").c_str(), 0755), 0);
    ASSERT_EQ(std::system(("cp " + program + " " + installed).c_str()), 0);
    ASSERT_EQ(chmod(installed.c_str(), 04755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(run({}).code, 0);
    const uint64_t generation = writeGeneration(seedKey(1));
    for (const Args& args : {Args{"-d"}, Args{"-u", "stop"}, Args{"-D", "class"}}) {
        const RunResult r = run(args, {}, installed, user);
        EXPECT_EQ(r.code, 1) << args[0] << r.output;
        EXPECT_NE(r.output.find("Only root or a Corvane administrator may"), std::string::npos) << r.output;
    }
    EXPECT_EQ(segments().size(), 1u);
    EXPECT_EQ(writeGeneration(seedKey(1)), generation);
    // Not set-user-id, the program refuses to run at all.
    const RunResult plain = run({}, {}, program, user);
    EXPECT_EQ(plain.code, 1);
    EXPECT_NE(plain.output.find("must be owned by root and have its set-user-id bit set"), std::string::npos);
    // The refresh is open to everyone, and it ignores the caller's key.
    writeMaster("CorvConfig = " + config + "\nCorvConfigShmKey = 0\n");
    const RunResult refresh = run({}, {{"CORV_SHM_KEY", "4242"}}, installed, user);
    EXPECT_EQ(refresh.code, 0) << refresh.output;
    EXPECT_EQ(segments().count(4242), 0u);
}

}  // namespace

namespace {

std::vector<std::string> stanzaHeads(const std::string& output) {
    std::vector<std::string> heads;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ' ' && line.back() == '{') heads.push_back(line);
    return heads;
}

// -D shows the stanzas of one type as the configurator read them, in name
// order, and writes no segment.
TEST_F(ConfiguratorFixture, TheDisplayShowsTheStanzasOfOneTypeInsteadOfWriting) {
    useMultiConfiguration();
    writeText(dir + "/multi_admin", std::string(kMultiAdmin) + "class pct {\n  CLASS_COMMENT = 50%s %d done\n}\n");
    struct Case {
        const char* type;
        std::vector<std::string> heads;
    };
    const Case cases[] = {
        {"class", {"class batch {", "class default {", "class fast {", "class pct {"}},
        {"CLASS", {"class batch {", "class default {", "class fast {", "class pct {"}},
        {"user", {"user carol {", "user default {"}},
        {"group", {"group default {", "group guests {", "group staff {"}},
        {"cluster", {"cluster default {", "cluster east {", "cluster west {"}},
        {"mach_group", {"machine_group default {", "machine_group rack1 {", "machine_group rack2 {"}},
    };
    for (const Case& c : cases) {
        const RunResult r = run({"-D", c.type});
        ASSERT_EQ(r.code, 0) << c.type << r.output;
        EXPECT_EQ(stanzaHeads(r.output), c.heads) << c.type << r.output;
        EXPECT_NE(segments()[seedKey(1)], 0744) << c.type;
    }
    const RunResult classes = run({"-D", "class"});
    EXPECT_NE(classes.output.find("    CLASS_COMMENT = 50%s %d done\n"), std::string::npos) << classes.output;
    EXPECT_NE(classes.output.find("class batch {\n    PRIORITY = 10\n"), std::string::npos) << classes.output;
    EXPECT_NE(classes.output.find("    user bob {\n        MAX_QUEUED = 9\n        MAX_IDLE = -1\n        MAX_JOBS = 1\n"),
              std::string::npos)
        << classes.output;
    // An unknown type shows nothing and builds the segment.
    const RunResult unknown = run({"-D", "machines"});
    EXPECT_EQ(unknown.code, 0);
    EXPECT_TRUE(stanzaHeads(unknown.output).empty()) << unknown.output;
    EXPECT_EQ(segments()[seedKey(1)], 0744);
}

}  // namespace
