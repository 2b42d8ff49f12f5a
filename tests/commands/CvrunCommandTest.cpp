// What cvrun prepares before it runs a command: the program path made
// absolute, and the machine file, which nobody else can redirect.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "cvrun_command.h"
#include "cvrun_local.h"
#include "support/OtherUser.h"

namespace {

// The path is joined to the working directory only when the command's first word holds a slash and
// does not start with one. A bare "prog" stays as given even if an argument such as "./arg" has a
// slash. A leading "./" is dropped but "../" is kept, so "../tools/prog" becomes
// "/home/u/../tools/prog". With "/" as the directory the result is "/prog", not "//prog", and an
// empty directory leaves the command unchanged.
TEST(CvrunCommand, RelativeProgramPathsAreTakenFromTheWorkingDirectory) {
    const struct {
        const char* command;
        const char* cwd;
        const char* prepared;
    } cases[] = {
        {"./prog -x", "/home/u", "/home/u/prog -x"},
        {"bin/prog", "/home/u", "/home/u/bin/prog"},
        {"../tools/prog a/b", "/home/u", "/home/u/../tools/prog a/b"},
        {"./prog", "/", "/prog"},
        {"prog ./arg", "/home/u", "prog ./arg"},
        {"prog", "/home/u", "prog"},
        {"/opt/prog -x ./y", "/home/u", "/opt/prog -x ./y"},
        {"", "/home/u", ""},
        {"./prog -x", "", "./prog -x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(prepare_cmd_string(c.command, c.cwd), c.prepared);
    }
}

class MachineFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/cvrunmfXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    // The negation uses the result of system; with some compilers a cast to void alone does not
    // silence the unused-result warning.
    void TearDown() override { (void)!std::system(("rm -rf " + dir).c_str()); }
    // A file that cannot be opened reads as the empty string, so a missing file shows up as a text
    // mismatch.
    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir;
};

TEST_F(MachineFileTest, OneLinePerHostInAFreshFileReadableByAll) {
    // Under this mask a plain create with 0644 would give 0600. Finding 0644 below therefore shows
    // that the mode is set regardless of the caller's mask.
    const mode_t old_mask = umask(077);
    std::string first, second;
    int error = 0;
    // The repeated m1 must stay: the list is written in the order given, without merging equal
    // hosts.
    ASSERT_TRUE(write_machine_file(dir, "h.5.0", {"m1", "m2", "m1"}, first, error)) << error;
    ASSERT_TRUE(write_machine_file(dir, "h.5.0", {"m3"}, second, error)) << error;
    umask(old_mask);
    EXPECT_EQ(contents(first), "m1\nm2\nm1\n");
    EXPECT_EQ(contents(second), "m3\n");
    EXPECT_NE(first, second) << "a second run of the step took the first one's file";
    // With a start position of 0, rfind can match only at the front, which makes this a prefix
    // test.
    EXPECT_EQ(first.rfind(dir + "/h.5.0.", 0), 0u) << first;
    // 12 is the length of ".machinefile", dot included.
    EXPECT_EQ(first.substr(first.size() - 12), ".machinefile");
    struct stat st {};
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // The 07777 mask drops the file type but keeps the set-id and sticky bits, so one of those
    // would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MachineFileTest, ADirectoryOthersMayRewriteIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
    const passwd* other = getpwnam(other_test_user());
    ASSERT_NE(other, nullptr);
    // Without the sticky bit, the directory must belong to the caller, here root, and give neither
    // group nor others write permission. With it, 01777 is accepted even when another user owns
    // the directory.
    const struct {
        mode_t mode;
        bool other_owns;
        bool accepted;
    } cases[] = {
        {0755, false, true},  {0777, false, false}, {0775, false, false}, {01777, false, true},
        {0755, true, false},  {01777, true, true},
    };
    for (const auto& c : cases) {
        // The trace prints the mode in decimal, so 0755 appears as 493 and 01777 as 1023.
        SCOPED_TRACE(std::to_string(c.mode) + (c.other_owns ? " owned by another user" : ""));
        ASSERT_EQ(chown(dir.c_str(), c.other_owns ? other->pw_uid : 0, 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        std::string path;
        int error = 0;
        EXPECT_EQ(write_machine_file(dir, "h.1.0", {"m1"}, path, error), c.accepted);
        if (c.accepted) {
            // The unlink succeeds only if the returned path names a file that exists, and it
            // leaves the directory empty for the next row.
            EXPECT_EQ(unlink(path.c_str()), 0);
        } else {
            EXPECT_EQ(error, EPERM);
            // The path was empty before the call, so this shows that a refusal puts no name into
            // it.
            EXPECT_EQ(path, "");
        }
    }
    std::string path;
    int error = 0;
    // The system's own error comes through here, unlike the EPERM given for a directory that
    // exists but is refused.
    EXPECT_FALSE(write_machine_file(dir + "/missing", "h.1.0", {"m1"}, path, error));
    EXPECT_EQ(error, ENOENT);
    // The last row left the directory at 01777, which is accepted, so EINVAL must come from the
    // slash in the step name. Such a name would otherwise place the file outside the directory.
    EXPECT_FALSE(write_machine_file(dir, "../h.1.0", {"m1"}, path, error));
    EXPECT_EQ(error, EINVAL);
}

}  // namespace

// The command's environment: cvrun's own entries first, but a cvrun run
// inside another step gives its command the new step's names, never the
// outer step's (each name once).
TEST(CvrunEnvironment, TheNewStepsNamesReplaceThoseOfAnOuterStep) {
    Vector<string> errors;
    Job* job = cv_parse_string("#@ job_name = inner\n#@ job_type = mpich\n#@ queue\n", errors);
    ASSERT_NE(job, nullptr);
    UiLink<JobStep>* link = nullptr;
    Step* step = job->getFirstJobStep(link);
    step->id(string("h.7.0"));
    // Three of these entries carry names that the new step sets itself and must disappear.
    // "BAR=x=y" checks that a value may contain a further equals sign.
    std::string own_text[] = {"FOO=1", "CORV_STEP_ID=outer.3.0", "CORV_HOSTFILE=/old/outer.machinefile",
                              "CORV_TOTAL_TASKS=9", "BAR=x=y"};
    // This imitates environ: pointers into own_text, closed by a null pointer. The strings must
    // stay alive and unmoved until the call returns.
    std::vector<char*> own;
    for (std::string& e : own_text) own.push_back(e.data());
    own.push_back(nullptr);
    const std::vector<std::string> env =
        local_step_environment(step, {"m1", "m2"}, "/exec/h.7.0.abcdef.machinefile", own.data());
    ASSERT_GE(env.size(), 2u);
    EXPECT_EQ(env[0], "FOO=1");
    EXPECT_EQ(env[1], "BAR=x=y");
    const auto count = [&](const std::string& name) {
        int n = 0;
        // The "=" added to the name keeps a longer variable with the same beginning from being
        // counted.
        for (const std::string& e : env) n += e.rfind(name + "=", 0) == 0;
        return n;
    };
    const auto has = [&](const std::string& entry) {
        for (const std::string& e : env)
            if (e == entry) return true;
        return false;
    };
    // CORV_PROCESSOR_LIST was not in the outer environment, so a count of one covers adding a name
    // as well as replacing one.
    for (const char* name : {"CORV_STEP_ID", "CORV_HOSTFILE", "CORV_TOTAL_TASKS", "CORV_PROCESSOR_LIST"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count(name), 1);
    }
    EXPECT_TRUE(has("CORV_STEP_ID=h.7.0"));
    EXPECT_TRUE(has("CORV_HOSTFILE=/exec/h.7.0.abcdef.machinefile"));
    // The count comes from the two machines passed in and replaces the outer step's 9.
    EXPECT_TRUE(has("CORV_TOTAL_TASKS=2"));
    // A blank follows each machine name, the last one included.
    EXPECT_TRUE(has("CORV_PROCESSOR_LIST=m1 m2 "));
    EXPECT_TRUE(has("CORV_STEP_TYPE=MPICH PARALLEL"));
    EXPECT_TRUE(has("CORV_JOB_NAME=inner"));
    // The reference to the parsed job is given up last, because step belongs to that job.
    job->rel_ref(__PRETTY_FUNCTION__);
}
