// cvrun's command line and job description as a user meets them: each row
// the words given, what the command prints on standard error, whether the
// usage line follows, and the exit status; the -s file; the checks on the
// described job. No schedd runs: a job that passes every check ends with
// the failed request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "peers/DaemonFixture.h"

namespace {

using command_test::CommandOutcome;
using V = std::vector<std::string>;

// The usage line is compared whole, so a change to the program's text or spacing must be made here
// too. It follows refused command lines on standard error, but -? sends it to standard output.
const char* const kUsage =
    "cvrun: Usage: cvrun { -? | -H | -v | [-q] [-l]  [-w value] { -k jcf keyword list [-s filename ]  | -f "
    "filename } [-c cmdstring] }\n";
const std::string kNotSubmitted = "cvrun: 2512-051 This job has not been submitted to Corvane.\n";
// Where a described and checked job stops here: no schedd takes it. The
// line after it says why, with the socket's path and error.
const std::string kNoSession = "Submission failed due to internal error. JobManagement::request returned -1.\n";
// Only this fixed beginning is matched, because the rest of the line varies with the run.
const std::string kUnreached = "cvrun: cannot reach the schedd at ";

// The output without the line that names the unreached schedd.
std::string without_unreached_line(const std::string& err) {
    // The cut runs from the marker through the end of its line, so the lines around it close up:
    // "A", the unreached line and "B" become "A" and "B". Without a line end, everything from the
    // marker on is dropped.
    const size_t at = err.find(kUnreached);
    if (at == std::string::npos) return err;
    const size_t end = err.find('\n', at);
    return err.substr(0, at) + (end == std::string::npos ? "" : err.substr(end + 1));
}

// The value must be given as the command prints it, which is in lower case: "Soon" is reported as
// "soon".
std::string invalid_wait(const std::string& value) {
    return "cvrun: 2512-040 Invalid input specified: \"" + value + "\" is not valid for \"-w\".\n" + kNotSubmitted;
}

// The first argument is the option being refused, the second the program's fixed list for that
// option, which may name options that were not given.
std::string incompatible(const std::string& option, const std::string& others) {
    return "cvrun: 2512-039 The " + option + " option is not compatible with any of the following options: " +
           others + ".\n";
}

std::string missing(const std::string& option) {
    return "cvrun: 2512-872 The argument for the " + option + " option is missing or missing a blank.\n";
}

// The err text leaves out both the usage line and the line about the unreached schedd; checkRows
// deals with those separately.
struct Row {
    V args;
    std::string err;  // standard error before the usage line
    bool usage;       // the usage line follows
    int status;
};

// The tests run cvrun as a program and compare what it prints and its exit status, so option
// reading, parsing and the job checks are exercised together. Files go into the fixture's own
// directory.
class CvrunProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        writeConfiguration();
    }
    CommandOutcome cvrun(const V& args) {
        return command_test::runCommand(program("commands/cvrun"), "cvrun", args, config(), dir);
    }
    // Each row is a separate run, and its words appear quoted in the failure trace, so an empty
    // word or one with a blank can be recognised.
    void checkRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            std::string what = "cvrun";
            for (const std::string& a : row.args) what += " '" + a + "'";
            SCOPED_TRACE(what);
            const CommandOutcome r = cvrun(row.args);
            const bool requested = row.err.find(kNoSession) != std::string::npos;
            // The unreached line must appear exactly in the rows that reach the request. Since the
            // next comparison removes it, a job requested by mistake, or a request that gives no
            // reason, would be harder to notice without this check.
            EXPECT_EQ(r.err.find(kUnreached) != std::string::npos, requested) << r.err;
            EXPECT_EQ(without_unreached_line(r.err), row.err + (row.usage ? kUsage : ""));
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, row.status);
        }
    }
    std::string writeFile(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        // The temporary stream closes at the end of the statement, so the text is written out
        // before any command reads the file.
        std::ofstream(path) << text;
        return path;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// A command line without statements prints its complaint and the usage line but still exits with
// 0. The switches -q and -l alone do not count as a description of a job.
TEST_F(CvrunProgramTest, NoArgumentsAsksForStatementsAndHelpGoesToStandardOutput) {
    checkRows({{{}, "cvrun: 2544-252 No job command file statements are specified.\n", true, 0},
               {{"-q", "-l"}, "cvrun: 2544-252 No job command file statements are specified.\n", true, 0}});
    const CommandOutcome usage = cvrun({"-?"});
    EXPECT_EQ(usage.out, kUsage);
    EXPECT_EQ(usage.err, "");
    EXPECT_EQ(usage.status, 0);
    // -H takes effect even after a complete job description, and nothing is requested.
    const CommandOutcome help = cvrun({"-k", "class=a", "-H"});
    // The help text spells out the -w values, so its first line differs from kUsage and is matched
    // separately, at position 0.
    EXPECT_EQ(help.out.find("cvrun: Usage: cvrun { -? | -H | -v | [-q] [-l]  [-w UNLIMITED|IMMEDIATE|integer]"), 0u)
        << help.out;
    EXPECT_NE(help.out.find("UNLIMITED specifies to wait indefinitely for resources to be allocated."),
              std::string::npos);
    EXPECT_NE(help.out.find("IMMEDIATE specifies to wait for Corvane to complete one dispatch cycle."),
              std::string::npos);
    EXPECT_EQ(help.status, 0);
    const CommandOutcome version = cvrun({"-v"});
    EXPECT_EQ(version.out.rfind("cvrun", 0), 0u) << version.out;
    EXPECT_EQ(version.status, 0);
}

// The words are accepted in any case, and numbers from 1 to 32767. Cut to 16 bits, 70000 would
// become 4464 and look like a proper wait, while 40000 would turn negative; both must be refused
// with the number as typed. In the row with 0 and then 10 the refusal names 0, so a value is
// judged when it is read and a later good one does not rescue it.
TEST_F(CvrunProgramTest, WaitValuesFromOneCycleToTheLongestWait) {
    checkRows({
        {{"-w", "IMMEDIATE", "-k", "class=a"}, kNoSession, false, 255},
        {{"-w", "Unlimited", "-k", "class=a"}, kNoSession, false, 255},
        {{"-w", "30", "-k", "class=a"}, kNoSession, false, 255},
        {{"-w", "32767", "-k", "class=a"}, kNoSession, false, 255},
        {{"-w", "0", "-k", "class=a"}, invalid_wait("0"), true, 255},
        {{"-w", "-5", "-k", "class=a"}, invalid_wait("-5"), true, 255},
        {{"-w", "1x", "-k", "class=a"}, invalid_wait("1x"), true, 255},
        {{"-w", "Soon", "-k", "class=a"}, invalid_wait("soon"), true, 255},
        {{"-w", "40000", "-k", "class=a"}, invalid_wait("40000"), true, 255},
        // beyond the longest wait: refused, never cut down to another wait
        {{"-w", "70000", "-k", "class=a"}, invalid_wait("70000"), true, 255},
        {{"-w", "32768", "-k", "class=a"}, invalid_wait("32768"), true, 255},
        {{"-w", "99999999999", "-k", "class=a"}, invalid_wait("99999999999"), true, 255},
        {{"-k", "class=a", "-w"}, missing("-w"), true, 255},
        // a later value replaces an earlier one
        {{"-w", "0", "-w", "10", "-k", "class=a"}, invalid_wait("0"), true, 255},
        {{"-w", "10", "-w", "immediate", "-k", "class=a"}, kNoSession, false, 255},
    });
}

// The message names whichever option came second: -f followed by -k blames -k, the reverse blames
// -f. Conflicts and malformed keyword assignments exit with 1; missing arguments, unknown flags
// and stray words exit with 255. In "-k -q" the flag is not taken as a keyword, so -k counts as
// having no argument. A stray word brings the usage line without any message.
TEST_F(CvrunProgramTest, ConflictingAndIncompleteOptions) {
    // The job file itself is valid, so the refusals below come from the combination of options and
    // not from its contents.
    const std::string jcf = writeFile("job.cmd", "#@ class = a\n#@ queue\n");
    checkRows({
        {{"-f", jcf, "-k", "class=a"}, incompatible("-k", "-f"), true, 1},
        {{"-k", "class=a", "-f", jcf}, incompatible("-f", "-s, -k"), true, 1},
        {{"-s", dir + "/out.cmd", "-f", jcf}, incompatible("-f", "-s, -k"), true, 1},
        {{"-f", jcf, "-s", dir + "/out.cmd"}, incompatible("-s", "-f"), true, 1},
        {{"-k"}, missing("-k"), true, 255},
        {{"-k", "-q"}, missing("-k"), true, 255},
        {{"-k", "class=a", "-s"}, missing("-s"), true, 255},
        {{"-f"}, missing("-f"), true, 255},
        {{"-z", "-k", "class=a"}, "cvrun: 2544-264 Unexpected flag, \"-z\", specified.\n", true, 255},
        // a command's own arguments belong inside the -c value
        {{"-k", "class=a", "-c", "./prog", "-x"}, "cvrun: 2544-264 Unexpected flag, \"-x\", specified.\n", true, 255},
        {{"stray", "-k", "class=a"}, "", true, 255},
        {{"-k", "class", "-s", dir + "/out.cmd"}, "cvrun: class is not a valid keyword assignment.\n", true, 1},
        {{"-k", "=a"}, "cvrun: =a is not a valid keyword assignment.\n", true, 1},
        {{"-k", "cl ass=a"}, "cvrun: cl ass=a is not a valid keyword assignment.\n", true, 1},
    });
    // Three rows name out.cmd, one of them with a malformed keyword, so this also shows that
    // keywords are checked before the file is opened.
    struct stat st {};
    EXPECT_NE(stat((dir + "/out.cmd").c_str(), &st), 0) << "a refused command line wrote its -s file";
}

// Each word after -k becomes one "#@ " line, in the order given and with its blanks kept, and a
// single queue line closes the buffer. A queue keyword from the user is dropped with a note, so
// the step is not queued twice. Only the first equals sign separates keyword and value, which lets
// "environment=A=1;B=2" through whole. The 3000-character name guards against a fixed line length.
TEST_F(CvrunProgramTest, TheJobCommandBufferOfTheKeywords) {
    const struct {
        V words;
        std::string err;
        std::string file;
    } cases[] = {
        {{"class=a"}, "", "#@ class=a\n#@ queue\n"},
        {{"class=short", "node=2"}, "", "#@ class=short\n#@ node=2\n#@ queue\n"},
        {{"queue=x"}, "cvrun: 2544-250 The jcf keyword queue is ignored for interactive jobs.\n", "#@ queue\n"},
        {{"class = a", "queue="},
         "cvrun: 2544-250 The jcf keyword queue is ignored for interactive jobs.\n",
         "#@ class = a\n#@ queue\n"},
        {{"environment=A=1;B=2"}, "", "#@ environment=A=1;B=2\n#@ queue\n"},
        {{"job_name=" + std::string(3000, 'n')}, "", "#@ job_name=" + std::string(3000, 'n') + "\n#@ queue\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name for every row keeps the text of an earlier row from being mistaken for this
        // one's.
        const std::string path = dir + "/buffer" + std::to_string(n++) + ".cmd";
        SCOPED_TRACE(c.file);
        V args = {"-k"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        // The -s also ends the list of keywords, which otherwise takes in the words that follow
        // -k.
        args.insert(args.end(), {"-s", path});
        const CommandOutcome r = cvrun(args);
        // The notice goes to standard error, and no failed request follows it: with -s the buffer
        // is written and the run ends with 0.
        EXPECT_EQ(r.err, c.err + "File " + path + " was written.\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(contents(path), c.file);
    }
    // an earlier file is replaced whole
    const std::string path = writeFile("old.cmd", std::string(10000, 'x'));
    // The old file is far longer than the new text, so without truncation a tail of x's would
    // remain after the queue line.
    EXPECT_EQ(cvrun({"-k", "class=a", "-s", path}).status, 0);
    EXPECT_EQ(contents(path), "#@ class=a\n#@ queue\n");
    // a file that cannot be written
    const std::string bad = dir + "/no/such/dir/out.cmd";
    // The parent directories do not exist, so the open fails with ENOENT for any user, root
    // included. A permission test would not hold for root.
    const CommandOutcome r = cvrun({"-k", "class=a", "-s", bad});
    EXPECT_EQ(r.err, "cvrun: Cannot open file " + bad + " in mode 101. errno=2 [No such file or directory]\n");
    EXPECT_EQ(r.status, 255);
}

// The note about -l appears only for serial jobs, from a file or from keywords, and -q silences
// it. An mpich job takes -l without a note. A parallel job is refused with or without -l, before
// any request. None of these rows brings the usage line, since the command line itself was in
// order.
TEST_F(CvrunProgramTest, TheDescribedJobIsCheckedBeforeAnythingIsRequested) {
    const std::string serial = writeFile("serial.cmd", "#@ job_type = serial\n#@ queue\n");
    const std::string parallel = writeFile("parallel.cmd", "#@ job_type = parallel\n#@ node = 2\n#@ queue\n");
    const std::string mpich = writeFile("mpich.cmd", "#@ job_type = mpich\n#@ node = 2\n#@ queue\n");
    const std::string no_step = writeFile("nostep.cmd", "#@ class = a\n");
    const std::string note = "cvrun: The -l flag is ignored for serial jobs.\n";
    checkRows({
        {{"-f", serial}, kNoSession, false, 255},
        {{"-l", "-f", serial}, note + kNoSession, false, 255},
        {{"-l", "-q", "-f", serial}, kNoSession, false, 255},
        {{"-l", "-k", "job_type=serial"}, note + kNoSession, false, 255},
        {{"-f", parallel}, "cvrun: 2544-259 This version of cvrun does not support PARALLEL jobs.\n", false, 255},
        {{"-l", "-k", "job_type=parallel", "node=2"},
         "cvrun: 2544-259 This version of cvrun does not support PARALLEL jobs.\n",
         false,
         255},
        {{"-l", "-f", mpich}, kNoSession, false, 255},
        // the parser itself refuses a file without a step
        {{"-f", no_step}, "cvrun: line 1: the file has no queue statement\n", false, 255},
    });
    // what the parser refuses is shown and nothing goes on
    const CommandOutcome bad = cvrun({"-k", "job_type=sideways"});
    // Only the part about the bad value is matched, so the parser may put other text around it.
    EXPECT_NE(bad.err.find("job_type \"sideways\" is not serial, parallel, mpich or quazel"), std::string::npos)
        << bad.err;
    // The missing session message proves that the run stopped at the parser: a job that got as far
    // as the request would have printed it.
    EXPECT_EQ(bad.err.find(kNoSession), std::string::npos);
    EXPECT_EQ(bad.status, 255);
    const CommandOutcome unreadable = cvrun({"-f", dir + "/missing.cmd"});
    EXPECT_EQ(unreadable.status, 255);
    // The wording for an unreadable file is left open; what counts is the failure status and that
    // no request was made.
    EXPECT_EQ(unreadable.err.find(kNoSession), std::string::npos);
}

}  // namespace
