/*
 * Checks that configuration objects loaded from the shared memory segment match those read from
 * the files, and that a load falls back to the files when the segment is unusable. Both sides are
 * flattened to text by describeConfiguration, which reads whatever configuration is in force, so
 * each load must directly precede its description. The tests build a segment with run, take the
 * expected text through fromFiles, then load again with loadAsAProgram, which tells the source
 * from a captured log message.
 */
#include <sys/shm.h>

#include <algorithm>
#include <functional>

#include "config/CvClass.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "configurator/ConfiguratorFixture.h"
#include "util/Printer.h"

namespace {

// Prints every form of each value whether or not it was given, so a difference in any one shows
// up. A given entry 0 with number 10, real 0.0, no text and an empty list becomes
// "0=10/0.000000//g[] ".
void describeValues(const KeywordValues& v, std::string& out) {
    for (int i = 0; i < v.size(); ++i) {
        out += std::to_string(i) + "=" + std::to_string(v.number(i)) + "/" + std::to_string(v.real(i)) + "/" +
               v.text(i).data() + "/" + (v.given(i) ? "g" : "-") + "[";
        for (int j = 0; j < v.list(i).size(); ++j) out += std::string(v.list(i)[j].data()) + ",";
        out += "] ";
    }
    out += "\n";
}

// Everything a program takes from the configuration in force, as text:
// every stanza the files name (and the default of each type) with its
// values and sub-stanzas, the local cluster, the machines.
std::string describeConfiguration(const std::string& config_path) {
    // The raw read only supplies stanza names; the values described below come from the CvConfig
    // objects.
    RawConfig raw;
    ConfigErrors errors;
    EXPECT_EQ(read_config_file(config_path.c_str(), raw, errors), 0) << errors.text().data();
    static const std::pair<const char*, CV_Type> kinds[] = {
        {"class", CV_ClassType},   {"user", CV_UserType},       {"group", CV_GroupType},
        {"cluster", CV_ClusterType}, {"adapter", CV_AdapterType}, {"machine_group", CV_MachineGroupType},
        {"region", CV_RegionType},
    };
    std::string out;
    for (const auto& [word, type] : kinds) {
        // A stanza the files themselves call "default" is described twice, which does not matter
        // as both texts being compared repeat it.
        std::vector<std::string> names{"default"};
        for (const ConfigStanza& s : raw.stanzas)
            if (s.type == word) names.push_back(s.name.data());
        for (const std::string& name : names) {
            CvConfig* stanza = CvConfig::find_stanza(string(name.c_str()), type);
            out += std::string(word) + " " + name + ": ";
            if (!stanza) {
                out += "none\n";
                continue;
            }
            describeValues(stanza->keywords(), out);
            // A null argument asks for the first sub-stanza, and a null result ends the walk.
            for (CvConfig* sub = nullptr; (sub = stanza->next_substanza(sub));) {
                out += "  sub " + std::string(sub->name.data()) + ": ";
                describeValues(sub->keywords(), out);
            }
            // Gives back the reference from find_stanza; the null case has already moved on to the
            // next name.
            stanza->rel_ref("test");
        }
    }
    EXPECT_NE(CvConfig::this_cluster, nullptr);
    if (CvConfig::this_cluster) {
        out += "cluster: ";
        describeValues(CvConfig::this_cluster->keywords(), out);
        out += "multicluster " + std::to_string(CvConfig::this_cluster->get_multicluster()) + "\n";
    }
    for (const string& m : CvConfig::machine_names()) {
        KeywordValues v;
        out += "machine " + std::string(m.data()) + ": ";
        out += CvConfig::machine_keywords(m, v) ? "named " : "unnamed ";
        describeValues(v, out);
    }
    return out;
}

class SegmentRoundTrip : public ConfiguratorFixture {
protected:
    void SetUp() override {
        ConfiguratorFixture::SetUp();
        // On a skipped test old stays null, so TearDown leaves the default printer alone.
        if (IsSkipped()) return;
        printer.setSink(&sink);
        printer.setFlags(D_CONFIGURATOR);
        old = Printer::setDefPrinter(&printer);
    }
    void TearDown() override {
        if (old) Printer::setDefPrinter(old);
        CvConfig::clear_configuration();
        ConfiguratorFixture::TearDown();
    }

    // Loads the configuration as a program does: true when it came from
    // the segment.
    bool loadAsAProgram() {
        CvConfig::clear_configuration();
        // Without this, a message from an earlier load would count as this one's.
        sink.clear();
        ConfigErrors errors;
        EXPECT_EQ(CvConfig::load_configuration(string(config.c_str()), errors), 1) << errors.text().data();
        return sink.contains("taken from the configuration segment");
    }

    std::string fromFiles() {
        CvConfig::clear_configuration();
        ConfigErrors errors;
        EXPECT_EQ(CvConfig::read_config(config.c_str(), errors), 1) << errors.text().data();
        return describeConfiguration(config);
    }

    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
};

TEST_F(SegmentRoundTrip, ObjectsReadFromTheSegmentEqualThoseReadFromTheFiles) {
    const std::vector<std::pair<const char*, std::function<void()>>> fixtures = {
        {"the etc/ default", [this] { useEtcConfiguration(); }},
        {"several classes, groups and clusters", [this] { useMultiConfiguration(); }},
    };
    for (const auto& [what, use] : fixtures) {
        use();
        const RunResult r = run({});
        ASSERT_EQ(r.code, 0) << what << r.output;
        // Must come before loadAsAProgram, which clears and replaces the objects described here.
        const std::string expected = fromFiles();
        ASSERT_TRUE(loadAsAProgram()) << what;
        EXPECT_EQ(describeConfiguration(config), expected) << what;
    }
}

// Anything short of a complete, current segment of ours sends the
// program to the files.
TEST_F(SegmentRoundTrip, AProgramReadsTheFilesWhenTheSegmentCannotBeUsed) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    auto attach_for_write = [](key_t key) {
        // Size 0 without IPC_CREAT finds the existing segment and never creates one.
        const int id = shmget(key, 0, 0);
        return static_cast<char*>(shmat(id, nullptr, 0));
    };
    const Case cases[] = {
        {"a file changed after the segment was built",
         [this] { writeText(dir + "/multi_admin", std::string(kMultiAdmin) + "class late {\n  PRIORITY = 77\n}\n"); }},
        {"the segment is not complete",
         [] {
             const int id = shmget(seedKey(1), 0, 0);
             shmid_ds ds{};
             // IPC_SET writes owner and group along with the mode, so the current values are
             // fetched first. The contents stay intact: the mode alone has to make the load refuse
             // the segment.
             shmctl(id, IPC_STAT, &ds);
             ds.shm_perm.mode = 0700;
             shmctl(id, IPC_SET, &ds);
         }},
        {"a value in a buffer is damaged",
         [&] {
             // batch's PRIORITY = 10 becomes 70: well formed, only the
             // checksum can tell.
             char* at = attach_for_write(seedKey(1));
             // The explicit length 6 keeps the embedded zero bytes, and the split literal stops
             // the digits from joining the hex escape. Index 4 is then the '1' of "10", which
             // turns into "70".
             const std::string value("\0\0\0\x02" "10", 6);
             char* end = at + (1 << 20);
             char* found = std::search(at, end, value.begin(), value.end());
             ASSERT_NE(found, end);
             found[4] = '7';
             shmdt(at);
         }},
        {"the header is someone else's",
         [&] {
             char* at = attach_for_write(seedKey(1));
             std::memset(at, 'x', 8);
             shmdt(at);
         }},
        {"the segment was read from another configuration file",
         [this] {
             // The copy has the same contents, so only the path differs from the one the segment
             // was built from.
             writeText(dir + "/other_config", readText(dir + "/multi_config"));
             config = dir + "/other_config";
         }},
    };
    for (const Case& c : cases) {
        useMultiConfiguration();
        ASSERT_EQ(run({}, {{"CORV_CONFIG", config}}).code, 0) << c.what;
        // Proves the segment was usable before the damage; otherwise the refusal below could have
        // another cause.
        ASSERT_TRUE(loadAsAProgram()) << c.what;
        c.spoil();
        // Taken after the spoiling, because a case may change the files or the config path: the
        // late class must appear in the expected text too.
        const std::string expected = fromFiles();
        EXPECT_FALSE(loadAsAProgram()) << c.what;
        EXPECT_EQ(describeConfiguration(config), expected) << c.what;
        // This run has to succeed on a spoiled segment as well.
        EXPECT_EQ(run({"-d"}).code, 0);
    }
}

}  // namespace
