/*
 * Tests the helpers that commands use to read their arguments and lay out their output. The
 * argument helpers take the address of a cursor into a null-terminated word vector, which Words
 * builds, and the tests check the result, where the cursor stops and what is left on failure.
 * Lists and host names that come back are heap memory freed by the test. Tests that set the
 * environment or the global configuration undo it, as later tests run in the same process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmdutil.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "util/CmRecord.h"

namespace {

// A null-terminated vector of copies of `words`.
struct Words {
    explicit Words(std::vector<std::string> w) : texts(std::move(w)) {
        // argv points into the strings of `texts`, so a copied Words would still point at the
        // original's words. The pointers are writable because GetProcs2() cuts words in place.
        for (std::string& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);
    }
    char** at() { return argv.data(); }
    std::vector<std::string> texts;
    std::vector<char*> argv;
};

std::vector<std::string> texts_of(char** list) {
    std::vector<std::string> out;
    // A null list gives an empty vector, the same as a list holding just its terminator.
    for (char** w = list; w && *w; ++w) out.push_back(*w);
    return out;
}

TEST(CmdUtilTest, WordListsStopAtTheNextOptionAndStayTerminated) {
    Words end({});
    char** cursor = end.at();
    // Starts at 7 to show that GetStrings2() writes the count even when it returns null.
    int count = 7;
    EXPECT_EQ(GetStrings(&cursor), nullptr);
    EXPECT_EQ(GetStrings2(&cursor, &count), nullptr);
    EXPECT_EQ(count, 0);

    Words option({"-u", "joe"});
    cursor = option.at();
    // An option at the cursor gives an allocated, empty list that must be freed, while the end of
    // the words gives null. The cursor stays on the option.
    char** empty = GetStrings2(&cursor, &count);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cursor, option.at());
    free_word_list(empty);

    std::vector<std::string> many;
    // Words w0 to w128 put the last word at index 128 and the terminator at 129.
    for (int i = 0; i < 129; ++i) many.push_back("w" + std::to_string(i));
    many.push_back("-l");
    Words lots(many);
    cursor = lots.at();
    char** list = GetStrings2(&cursor, &count);
    EXPECT_EQ(count, 129);
    EXPECT_EQ(list[129], nullptr);
    EXPECT_STREQ(list[128], "w128");
    EXPECT_STREQ(*cursor, "-l");
    free_word_list(list);
}

TEST(CmdUtilTest, ProcIdsConvertStopAtOptionsAndDropTheClusterPart) {
    Words words({"nodeA.17", "nodeA.17.3@c2", "-u", "x"});
    char** cursor = words.at();
    PROC_ID* ids = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0].cluster, 17);
    // -1 means that the id named a job without a step.
    EXPECT_EQ(ids[0].proc, -1);
    EXPECT_STREQ(ids[0].from_host, "nodeA");
    EXPECT_EQ(ids[1].proc, 3);
    EXPECT_STREQ(words.argv[1], "nodeA.17.3");   // cut in the vector itself
    // An entry with cluster 0 ends the array and is not part of count.
    EXPECT_EQ(ids[2].cluster, 0);
    EXPECT_STREQ(*cursor, "-u");
    free_proc_ids(ids);

    Words bad({"nodeA.x"});
    cursor = bad.at();
    EXPECT_EQ(GetProcs2(&cursor, &ids, &count), 0);
    // ids still held the freed array, so the call itself must have set it to null.
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(count, 0);

    // A bare job number is a job of this machine.
    PROC_ID id;
    ASSERT_TRUE(ConvertToProcId("12.0", id));
    EXPECT_EQ(std::string(id.from_host), official_hostname().data());
    EXPECT_EQ(id.cluster, 12);
    EXPECT_EQ(id.proc, 0);
    free(id.from_host);
    // Job number 0 is refused; cluster 0 is the end mark of an id array.
    EXPECT_FALSE(ConvertToProcId("host.0", id));
}

TEST(CmdUtilTest, StepAndJobListsSkipInvalidEntries) {
    // The first entry becomes job nodeA.17 and the second step nodeA.17.0. Cluster -3 and proc -2
    // are skipped, and cluster 0 ends the list.
    PROC_ID ids[5] = {{17, -1, strdup("nodeA")}, {17, 0, strdup("nodeA")}, {-3, 0, strdup("nodeA")},
                      {5, -2, strdup("nodeB")}, {0, 0, nullptr}};
    char** steps = nullptr;
    char** jobs = nullptr;
    int nsteps = 0, njobs = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &nsteps, &njobs), 1);
    EXPECT_EQ(texts_of(jobs), std::vector<std::string>{"nodeA.17"});
    EXPECT_EQ(texts_of(steps), std::vector<std::string>{"nodeA.17.0"});
    EXPECT_EQ(nsteps, 1);
    EXPECT_EQ(njobs, 1);
    free_word_list(steps);
    free_word_list(jobs);
    for (int i = 0; i < 4; ++i) free(ids[i].from_host);
    PROC_ID none[1] = {{0, 0, nullptr}};
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, none), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
}

TEST(CmdUtilTest, ClustersAreStrippedAndKeptOnce) {
    // " c1 " is stripped before the comparison, so the later "c1" counts as a duplicate.
    Words words({" c1 ", "c2", "c1", "-x"});
    char** cursor = words.at();
    SimpleVector<string> list(0, 5);
    GetClusters(&cursor, nullptr, list);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(std::string(list[0].data()), "c1");
    EXPECT_EQ(std::string(list[1].data()), "c2");
    Words all({"c9", "all", "c3"});
    cursor = all.at();
    // The list is refilled, not extended: c1 and c2 are gone. "all" also drops c9 before it, while
    // c3 after it stays.
    GetClusters(&cursor, nullptr, list);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(std::string(list[0].data()), "all");
    EXPECT_EQ(std::string(list[1].data()), "c3");
}

// In a multicluster "all" names the local cluster and gives back the
// reference its record came with.
TEST(CmdUtilTest, AllInAMulticlusterNamesTheLocalCluster) {
    char dir[] = "/tmp/cvqclustersXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/Corv_config";
    std::ofstream(path) << "cluster east {\n LOCAL = true\n}\ncluster west {\n}\n";
    ConfigErrors errors;
    ASSERT_EQ(CvConfig::read_config(path.c_str(), errors), 1) << errors.text().data();
    CvCluster* cluster = CvConfig::this_cluster;
    CvMCluster* local = cluster->getMCluster();
    ASSERT_NE(local, nullptr);
    // Counted while the test holds its own reference from getMCluster(), so an equal count later
    // means GetClusters() kept none. That reference is released before the configuration is
    // cleared.
    const int refs = local->display_ref();
    Words words({"all"});
    char** cursor = words.at();
    SimpleVector<string> list(0, 5);
    GetClusters(&cursor, cluster, list);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(std::string(list[0].data()), "east");
    EXPECT_EQ(local->display_ref(), refs);
    local->rel_ref(__PRETTY_FUNCTION__);
    CvConfig::clear_configuration();
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(CmdUtilTest, AnyAsAClusterEndsTheCommand) {
    Words words({"c1", "any"});
    char** cursor = words.at();
    SimpleVector<string> list(0, 5);
    // The exit happens in a child process, so the test program goes on.
    EXPECT_EXIT(GetClusters(&cursor, nullptr, list), ::testing::ExitedWithCode(1), "");
}

TEST(CmdUtilTest, ColumnsWidenKeepTheirSignAndFormat) {
    DISPLAY_RECORD rec;
    set_disp_rec(&rec, "Running On", 14, 766, -11);
    resize_disp_rec(&rec, "123456789012345678");
    // 18 characters widen -11 to -18: the size grows and the sign stays.
    EXPECT_EQ(rec.width, -18);
    rec.width = 10;
    // -4 takes two characters, so a width of 10 is left alone.
    resize_disp_rec(&rec, -4);
    EXPECT_EQ(rec.width, 10);
    rec.width = 0;
    resize_disp_rec(&rec, "abc");
    EXPECT_EQ(rec.width, 3);

    // A positive width cuts: 5 turns "abcdefgh" into "abcde". A negative width is a minimum: -5
    // pads "ab" to five characters but prints all eight of the longer text. Zero neither cuts nor
    // pads.
    const struct {
        int width;
        const char* text;
        int adjust;
        const char* expected;
    } cases[] = {{5, "abcdefgh", LEFT_ADJUSTED, "abcde"}, {-5, "abcdefgh", LEFT_ADJUSTED, "abcdefgh"},
                 {-5, "ab", RIGHT_ADJUSTED, "   ab"},    {-5, "ab", LEFT_ADJUSTED, "ab   "},
                 {0, "abc", LEFT_ADJUSTED, "abc"}};
    for (const auto& c : cases) {
        rec.width = c.width;
        string out;
        print_with_width(out, &rec, c.text, c.adjust);
        EXPECT_STREQ(out.data(), c.expected) << c.width << " " << c.text;
    }
    string sep;
    rec.width = 0;
    print_separator(sep, &rec, "-");
    EXPECT_STREQ(sep.data(), "-");
    rec.width = -3;
    print_separator(sep, &rec, "-");
    // The second call replaces the text of the first; appending would give four dashes.
    EXPECT_STREQ(sep.data(), "---");
}

TEST(CmdUtilTest, StatusLevelFromTheEnvironmentAndFromAWord) {
    QueryLevel level = CLUSTER_LEVEL;
    setenv("CORV_STATUS_LEVEL", "machine", 1);
    initialQueryLevel(level);
    EXPECT_EQ(level, MACHINE_LEVEL);
    setenv("CORV_STATUS_LEVEL", "machines", 1);
    initialQueryLevel(level);
    EXPECT_EQ(level, MACHINE_LEVEL);
    unsetenv("CORV_STATUS_LEVEL");
    Words words({"Across_Super"});
    char** cursor = words.at();
    EXPECT_EQ(parseQueryLevel(&cursor, level), 0);
    EXPECT_EQ(level, ACROSS_SUPER_LEVEL);
    // The cursor is not moved, so stepping past the level word is left to the caller.
    EXPECT_EQ(cursor, words.at());
    char** none = nullptr;
    EXPECT_EQ(parseQueryLevel(&none, level), 1);
}

TEST(CmdUtilTest, ArgumentsOutsideAsciiAreFound) {
    Words ok({"cvq", "-u", "joe"});
    EXPECT_EQ(NLS_CommandLineCheck(3, ok.at(), "cvq"), 0);
    // The last word ends in two bytes above 127.
    Words bad({"cvq", "-u", "j\xc3\xb6"});
    EXPECT_NE(NLS_CommandLineCheck(3, bad.at(), "cvq"), 0);
}

// The writer's line end is no part of the central manager's name.
TEST(CmdUtilTest, TheCentralManagerRecordLosesTrailingWhiteSpace) {
    char pattern[] = "/tmp/cmrecXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    EXPECT_EQ(ReadCmRec(dir.c_str()), nullptr);
    std::ofstream(dir + "/Corv_CM") << "cmhost.example.com\n";
    char* name = ReadCmRec(dir.c_str());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "cmhost.example.com");
    free(name);
    std::ofstream(dir + "/Corv_CM") << std::string(300, 'h');
    name = ReadCmRec(dir.c_str());
    // A name of 300 characters is cut to 256.
    EXPECT_EQ(strlen(name), 256u);
    free(name);
    std::ofstream(dir + "/Corv_CM") << " \n";
    EXPECT_EQ(ReadCmRec(dir.c_str()), nullptr);
    // The writer adds no line end.
    ASSERT_EQ(write_cm_rec(dir.c_str(), "cm2"), 0);
    std::ifstream in(dir + "/Corv_CM");
    // istreambuf_iterator does not skip white space, so a line end in the file would show up here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "cm2");
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
