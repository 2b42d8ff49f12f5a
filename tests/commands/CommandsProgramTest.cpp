// cvsubmit and cvq as programs on a one-machine cluster: the central
// manager and our schedd as children with private directories, the
// commands run from the build tree with the configuration in CORV_CONFIG.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmdutil.h"
#include "config/ConfigKeywords.h"
#include "sdo/CvStream.h"
#include "fwork/TransactionHeader.h"
#include "job/JobSubmission.h"
#include "peers/DaemonFixture.h"
#include "util/FileDesc.h"
#include "support/ExecPlan.h"
#include "support/TextFiles.h"

namespace {

std::string ownUserName() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Reads until end of file and then closes the descriptor, so it returns only once the last write
// end of the pipe is closed, in the parent as well as in the child.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fd);
    return text;
}

// The job number, the host and the dates of a listing as fixed texts.
std::string masked(std::string text) {
    // The listing's month and day are padded to two places each, " 1/1 "
    // in January as "12/31" in December: the whole field is masked.
    text = std::regex_replace(text, std::regex("[ \\d]\\d/\\d[\\d ] \\d\\d:\\d\\d|\\d+/\\d+ \\d\\d:\\d\\d"), "MM/DD hh:mm");
    text = std::regex_replace(text, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}"), "DATE");
    return text;
}

// Runs commands against daemons that live in the test's own directory. A test that needs them
// calls startCluster first and gives up if it skipped; the others run without a central manager.
// Configuration changes have to come before the daemons start, and nlspath before the command
// whose texts it affects.
class CommandsProgramTest : public peer_test::DaemonFixture {
protected:
    static constexpr const char* kScheduler = "SCHEDULER_TYPE = HOLD_AND_DEFER\n";
    void SetUp() override {
        munge = getenv("CORV_MUNGE_SOCKET") ? getenv("CORV_MUNGE_SOCKET") : "";
        DaemonFixture::SetUp();
        host = official_hostname().data();
        // The jobs give no wall-clock limit, which the backfill scheduler
        // refuses: the hold-and-defer scheduler runs them.
        writeConfiguration(std::string(kScheduler) +
                           (munge.empty() ? "" : "MUNGE_SOCKET = " + munge + "\nDAEMON_USER = " + ownUserName() + "\n"));
    }

    // Runs one program to its end and returns what it printed. The argument list and the
    // environment are put together before the fork, so that the child has only descriptors and its
    // directory to set up before it becomes the program. Commands run in dir, which is why job
    // files can be named without a path.
    Outcome command(const std::string& name, const std::vector<std::string>& args, const std::string& input = "") {
        int out[2], err[2], in[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        EXPECT_EQ(pipe(in), 0);
        std::vector<std::string> argv{name};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ExecPlan plan(program("commands/" + name), argv);
        plan.setenv("CORV_CONFIG", config());
        // %N stands for the catalog's name in NLSPATH. By default the catalog is looked for in the
        // build tree; a test that sets nlspath to a path that does not exist makes the programs
        // fall back on their built-in texts.
        plan.setenv("NLSPATH", nlspath.empty() ? build + "/%N" : nlspath);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
            // The child closes its copy of in[1] too: while it held that write end, its own
            // standard input would never reach end of file.
            close(in[1]), close(out[0]), close(err[0]);
            if (chdir(dir.c_str()) != 0) _exit(126);
            plan.exec();
        }
        close(in[0]), close(out[1]), close(err[1]);
        // The input goes in whole before any output is read, so it has to fit into the pipe's
        // buffer, as the short job files here do.
        if (!input.empty()) {
            EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        }
        // Closed even when there was no input, so a program that reads standard input sees its end
        // instead of waiting.
        close(in[1]);
        Outcome r;
        // Both outputs are read at once: if the program filled the error pipe while only the other
        // was read, both sides would wait for each other.
        std::thread errors([&] { r.err = drain(err[0]); });
        r.out = drain(out[0]);
        errors.join();
        int status = 0;
        waitpid(pid, &status, 0);
        // A program killed by a signal reports 128 plus its number, so an abort (6) reads as 134
        // and cannot pass for the 0 or 1 that most tests expect.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    // The skip and the assertions here return from this function only. The calling test goes on,
    // which is why callers look at IsSkipped right after the call. The order matters: the schedd
    // is started once the central manager can be reached.
    void startCluster() {
        if (munge.empty()) GTEST_SKIP() << "no MUNGE service (CORV_MUNGE_SOCKET)";
        cm = start(program("cm/Corv_negotiator"), {"Corv_negotiator"});
        ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP")) << log("NegotiatorLog");
        // The log line alone does not show that the stream exists, so the file is waited for as
        // well before anything connects to it.
        ASSERT_TRUE(test_support::waitScaled(
            [&] { return access((dir + "/Corv_negotiator_stream").c_str(), F_OK) == 0; }, 5, std::chrono::milliseconds(10)))
            << log("NegotiatorLog");
        schedd = start(program("peers/schedd/Corv_schedd"), {"Corv_schedd", "-f", "-c", dir});
        ASSERT_TRUE(waitForLog(schedd, "ScheddLog", "Corv_schedd: started, 2 listeners open.")) << log("ScheddLog");
    }

    std::string writeFile(const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text;
        return dir + "/" + name;
    }

    // Submits and waits until the central manager holds the job.
    void submitTwoStepJob() {
        // Each queue line ends one step: prep in class small becomes step .1.0 and run in class
        // large becomes .1.1. The job number is 1 because this is the first job the test submits.
        writeFile("two.cmd", "#!/bin/sh\n#@ job_name = two\n#@ step_name = prep\n#@ class = small\n#@ queue\n"
                             "#@ step_name = run\n#@ class = large\n#@ queue\necho run\n");
        const Outcome r = command("cvsubmit", {"two.cmd"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "cvsubmit: The job \"" + host + ".1\" with 2 job steps has been submitted.\n");
        // The job may reach the central manager by its first hand-over or by
        // a resynchronisation: what counts is that the central manager holds it.
        bool held = false;
        // Up to 600 tries with a pause of 50 ms, so at least 30 seconds before the test gives up.
        for (int i = 0; i < 600 && !held; ++i) {
            held = command("cvq", {}).out.find("2 job step(s) in queue") != std::string::npos;
            if (!held) usleep(50000);
        }
        EXPECT_TRUE(held) << log("ScheddLog") << log("NegotiatorLog");
    }

    std::string munge, host, nlspath;
    pid_t cm = -1, schedd = -1;
};

TEST_F(CommandsProgramTest, SubmittedStepsAreListedInTheStandardAndLongForms) {
    startCluster();
    if (IsSkipped()) return;
    submitTwoStepJob();
    const Outcome q = command("cvq", {});
    EXPECT_EQ(q.status, 0) << q.err;
    const std::string id0 = host + ".1.0", id1 = host + ".1.1";
    auto row = [&](const std::string& id, const char* cls) {
        // Builds the line as cvq prints it, with the date already masked. The id is cut to 24
        // characters as in the listing, so a long host name still matches; the last column stays
        // blank since no machine runs the step.
        char line[256];
        snprintf(line, sizeof line, "%-24.24s %-10.10s MM/DD hh:mm I  50  %-12.12s %-11s\n", id.c_str(),
                 ownUserName().c_str(), cls, "");
        return std::string(line);
    };
    EXPECT_EQ(masked(q.out), "Id                       Owner      Submitted   ST PRI Class        Running On \n"
                             "------------------------ ---------- ----------- -- --- ------------ -----------\n" +
                                 row(id0, "small") + row(id1, "large") +
                                 "\n2 job step(s) in queue, 2 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");

    const Outcome l = command("cvq", {"-l"});
    EXPECT_EQ(l.status, 0) << l.err;
    const std::string text = masked(l.out);
    for (const std::string& line : std::vector<std::string>
         {"===== Job Step " + id0 + " =====\n", "        Job Step Id: " + id1 + "\n", "           Job Name: two\n",
          "          Step Name: run\n", "  Structure Version: 10\n", "              Owner: " + ownUserName() + "\n",
          std::string("         Queue Date: DATE\n"), std::string("             Status: Idle\n"),
          "Initial Working Dir: " + dir + "\n", std::string("              Class: large\n"),
          std::string("          Step Type: Serial\n"), "        Schedd Host: " + host + "\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("\n2 job step(s) in queue, 2 waiting"), std::string::npos) << text;
}

// A step the central manager started shows its state and run machine.
TEST_F(CommandsProgramTest, ARunningStepShowsItsMachine) {
    if (munge.empty()) GTEST_SKIP() << "no MUNGE service (CORV_MUNGE_SOCKET)";
    chmod(dir.c_str(), 0755);
    // This replaces the configuration from SetUp, so the scheduler and MUNGE lines are repeated.
    // The short update and cycle times let the step start within the polling below; STARTER points
    // at the program of the build tree. The parentheses make a std::string first, since two plain
    // character pointers cannot be added.
    writeConfiguration(kScheduler + ("MUNGE_SOCKET = " + munge) + "\nDAEMON_USER = " + ownUserName() +
                       "\nMACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\nSTARTER = " +
                       program("peers/starter/Corv_starter") + "\n");
    startCluster();
    if (IsSkipped()) return;
    const pid_t startd = start(program("peers/startd/Corv_startd"), {"Corv_startd", "-f", "-c", dir});
    ASSERT_TRUE(waitForLog(startd, "StartdLog", "listeners open.")) << log("StartdLog");
    // The step has to be running still when both cvq calls below ask for it, so its sleep must
    // outlast them.
    writeFile("sleeper.cmd", "#@ executable = /bin/sleep\n#@ arguments = 10\n#@ queue\n");
    ASSERT_EQ(command("cvsubmit", {"-q", "sleeper.cmd"}).status, 0);
    Outcome q;
    for (int i = 0; i < 600; ++i) {
        q = command("cvq", {});
        // Matches the state and priority columns together. When the step never starts, the loop
        // just runs out and the row comparison below fails with the last listing.
        if (q.out.find(" R  50 ") != std::string::npos) break;
        usleep(50000);
    }
    char row[256];
    // A step without a class is listed as No_Class. The last column holds the host without its
    // domain, while the long listing below gives the full name.
    snprintf(row, sizeof row, "%-24.24s %-10.10s MM/DD hh:mm R  50  %-12.12s %-11s\n", (host + ".1.0").c_str(),
             ownUserName().c_str(), "No_Class", trim_domain(host.c_str()).data());
    EXPECT_NE(masked(q.out).find(row), std::string::npos) << q.out << log("NegotiatorLog");
    EXPECT_NE(q.out.find("1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted"),
              std::string::npos);
    const Outcome l = command("cvq", {"-l"});
    EXPECT_NE(l.out.find("     Allocated Host: " + host + "\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("             Status: Running\n"), std::string::npos);
}

TEST_F(CommandsProgramTest, SelectionsByUserHostClassAndIdentifier) {
    startCluster();
    if (IsSkipped()) return;
    submitTwoStepJob();
    // `ids` names the steps that must appear, and an empty list stands for a selection that finds
    // nothing, which is no error. A word that names a step selects just that step, one that names
    // a job selects all its steps.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> ids;
    } cases[] = {
        {{"-u", ownUserName()}, {".1.0", ".1.1"}},
        {{"-u", "nobody_at_all"}, {}},
        {{"-c", "large"}, {".1.1"}},
        {{"-c", "small", "large"}, {".1.0", ".1.1"}},
        {{"-h", host}, {".1.0", ".1.1"}},
        {{"-h", "otherhost"}, {}},
        {{host + ".1.0"}, {".1.0"}},
        {{"-j", host + ".1"}, {".1.0", ".1.1"}},
        {{host + ".7"}, {}},
    };
    for (const auto& c : cases) {
        const Outcome r = command("cvq", c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
        // The blank after the id keeps .1.1 from matching a longer number such as .1.10.
        for (const std::string& id : c.ids) EXPECT_NE(r.out.find(host + id + " "), std::string::npos) << c.args[0] << r.out;
        if (c.ids.empty()) {
            EXPECT_EQ(r.out, "cvq: There is currently no job status to report.\n") << c.args[0];
        } else {
            // The closing count shows that nothing else was listed: -c large has to say 1 although
            // the queue holds 2 steps. A selection is counted "in query", the whole list "in
            // queue".
            EXPECT_NE(r.out.find(std::to_string(c.ids.size()) + " job step(s) in query"), std::string::npos) << r.out;
        }
    }
}

TEST_F(CommandsProgramTest, RefusedSubmissionsQueueNothing) {
    startCluster();
    if (IsSkipped()) return;
    writeFile("bad.cmd", "#!/bin/sh\n#@ no_such_keyword = 1\n#@ queue\n");
    Outcome r = command("cvsubmit", {"bad.cmd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cvsubmit: 2512-051 This job has not been submitted to Corvane.\n"), std::string::npos);
    EXPECT_EQ(r.out, "");

    // A file that cannot be read is refused like the others: the program's
    // name, why, and the catalog message.
    ASSERT_EQ(mkdir((dir + "/unreadable.cmd").c_str(), 0700), 0);
    // Two ways to fail: the missing file cannot be opened, while on Linux a directory can be
    // opened for reading and fails when it is read. Both must end in the same kind of message.
    const struct {
        const char* file;
        const char* why;
    } unreadable[] = {
        {"missing.cmd", "No such file or directory"},
        {"unreadable.cmd", "Is a directory"},
    };
    for (const auto& c : unreadable) {
        r = command("cvsubmit", {c.file});
        EXPECT_NE(r.status, 0) << c.file;
        EXPECT_EQ(r.err, std::string("cvsubmit: cannot read the job command file ") + c.file + ": " + c.why +
                             "\ncvsubmit: 2512-051 This job has not been submitted to Corvane.\n");
        EXPECT_EQ(r.out, "");
    }

    r = command("cvsubmit", {"-k", "job.cmd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("cvsubmit: Usage: cvsubmit [-H] [-?]"), 0u) << r.err;

    const Outcome q = command("cvq", {});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, "cvq: There is currently no job status to report.\n");
}

TEST_F(CommandsProgramTest, StandardInputIsAJobCommandFile) {
    startCluster();
    if (IsSkipped()) return;
    // The word - stands for standard input. The program first says to which file under /tmp it
    // wrote the text, then reports the job as for a named file, without a step count as there is
    // one step.
    const Outcome r = command("cvsubmit", {"-"}, "#@ job_name = piped\n#@ queue\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cvsubmit: Stdin job command file written to \"/tmp/cvsubmit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cvsubmit: The job \"" + host + ".1\" has been submitted.\n"), std::string::npos);
    const Outcome quiet = command("cvsubmit", {"-q", "-"}, "#@ queue\n");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
}

// No daemon is started here, so the test needs no MUNGE. cvq reports the failure on standard
// output, not on standard error.
TEST_F(CommandsProgramTest, ADownCentralManagerIsReported) {
    const Outcome r = command("cvq", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvq: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon on host " +
                         host + ".\n");
}

// The Corv_CM record names the central manager; a line end after the name
// is no part of it.
TEST_F(CommandsProgramTest, TheCentralManagerRecordIsReadWithoutItsLineEnd) {
    startCluster();
    if (IsSkipped()) return;
    std::ofstream(dir + "/Corv_CM") << host << "\n";
    const Outcome r = command("cvq", {});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "cvq: There is currently no job status to report.\n");
}

TEST_F(CommandsProgramTest, UsageVersionAndHelp) {
    // Each row gives the start that a stream must have. No daemon runs, so a row that passes the
    // option checks and asks for data, like cvq -s h.1, ends in 2512-301. cvq writes its usage
    // text to standard output and cvsubmit to standard error.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out_start;
        const char* err_start;
    } cases[] = {
        {"cvq", {"-v"}, 0, "cvq              ", ""},
        {"cvq", {"-u", "x", "-v"}, 0, "cvq              ", ""},
        {"cvq", {"-?"}, 0, "Usage: cvq [ -? ] [ -H ] [ -v ] [ -W ] [ -x [ -d ] ]", ""},
        {"cvq", {"-H"}, 0, "Usage: cvq [ -? ]", ""},
        {"cvq", {"-k"}, 1, "Usage: cvq", ""},
        {"cvq", {"-l", "-m"}, 1, "cvq: 2512-038 The -m option and the -l option are not compatible.\n", ""},
        {"cvq", {"h.1", "-j", "h.2"}, 1, "cvq: 2512-273 A job list can be specified only once.\n", ""},
        {"cvq", {"-p"}, 1, "cvq: 2512-276", ""},
        {"cvq", {"-s", "h.1"}, 1, "cvq: 2512-301 An error occurred while receiving data from the Corv_negotiator", ""},
        {"cvq", {"-S", "queue"}, 0, "cvq: 2512-417", ""},
        {"cvq", {"-u", "j\xc3\xb6"}, 1, "cvq: 2512-297 The arguments of this command contain characters not in the ASCII", ""},
        {"cvsubmit", {"-v"}, 0, "cvsubmit         ", ""},
        {"cvsubmit", {"-?"}, 0, "", "cvsubmit: Usage: cvsubmit"},
        {"cvsubmit", {"-H"}, 0, "", "cvsubmit: Usage: cvsubmit"},
        {"cvsubmit", {}, 1, "", "cvsubmit: Usage: cvsubmit"},
        {"cvsubmit", {"-p", "mon", "-s", "job.cmd"}, 1, "",
         "cvsubmit: 2512-038 The -p option and the -s option are not compatible.\n"},
        {"cvsubmit", {"-p", "-q", "job.cmd"}, 1, "",
         "cvsubmit: 2512-848 No user_monitor_program was specified. A user_monitor_program is required with the -p option.\n"},
        {"cvsubmit", {"-X"}, 0, "", "cvsubmit: Usage"},
        {"cvsubmit", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, 1, "", "cvsubmit: Usage"},
    };
    for (const auto& c : cases) {
        const Outcome r = command(c.name, c.args);
        const std::string what = std::string(c.name) + " " + (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find(c.out_start), 0u) << what << "\n" << r.out;
        EXPECT_EQ(r.err.find(c.err_start), 0u) << what << "\n" << r.err;
    }
}

// cvq -H gives every option of the usage line its help, in the usage
// line's order, with the same text from the catalog as without it.
TEST_F(CommandsProgramTest, CvqExtendedHelpCoversEveryOption) {
    // The first run uses the default catalog path, the second one cannot find any catalog; equal
    // output shows that the catalog and the built-in texts agree.
    const Outcome with_catalog = command("cvq", {"-H"});
    nlspath = "/nonexistent/%N";
    const Outcome without = command("cvq", {"-H"});
    EXPECT_EQ(with_catalog.status, 0);
    EXPECT_EQ(with_catalog.out, without.out);
    const char* const in_order[] = {
        "\nOptions:\n\n -?  Provides a short usage message.\n\n",
        "\n -H  Provides extended help information.\n\n",
        "\n -v  Outputs the name of the command",
        "\n -W  Specifies that the width of columns",
        "\n -x  Provides extended information about a selected job.\n\n",
        "\n -d  Displays the user-specified unfiltered job command\n",
        "\n -s  Provides information on why a selected list of jobs remain in\n",
        "\n -p  Provides information on the step's preemption history\n",
        "\n -l  Specifies that a long listing be generated",
        "\n -m  Specifies that a medium listing",
        "\n -w  Provides PELTO FESK CPU and memory statistics",
        "\n -X {cluster_list | all}\n\n     List of clusters (or all) where cvq is to be executed.\n     This option "
        "must come after the joblist if both are to be used.\n\n -j",
        "\n -j joblist | joblist\n\n     Is a blank-delimited list of job steps of the form \n",
        "              steps of the job.\n\n -u userlist\n\n     Is a blank-delimited list of users.",
        "\n -h hostlist\n\n     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all jobs "
        "monitored on the machines in the hostlist\n     are queried. If the -s flag is specified, the list of "
        "machines\n     is considered when determining why a job remains in Idle state.\n     When used with -u "
        "option, the userlist is used to further select\n     jobs for querying.\n\n",
        "\n -c classlist\n\n     Is a blank-delimited list of classes. If -s option is specified,\n     this option "
        "is ignored. When used with -h option, only the classes\n     specified on the machines in the hostlist are "
        "queried. When\n     used alone, only the classes specified on the schedd host\n     are queried.\n\n",
        "\n -R\n\n     Specifies a blank-delimited list of reservation IDs.\n",
        "\n     r    - Indicates that this is a reservation ID. Optional.\n\n",
        "\n -f category_list\n\n     Specifies that a listing consisting of fields",
        "\n     %jn    Job Name\n",
        "\n     %h     Host (First hostname if more than one host allocated to job)\n     %R     Reservation ID\n"
        "     %X     Scheduling Cluster\n",
        "\n     %QZCN  Number of Quazel Compute Nodes\n\n -r category_list\n\n",
        "\n     NOTE: -f, -r, -l options are mutually exclusive.\n -b\n\n     Displays a summary listing of jobs",
        "\n     NOTE: -f, -r, -w, -d and -l options are mutually exclusive with -b.\n\n",
        "\n -S <total | user | group | class>\n\n",
    };
    size_t from = 0;
    for (const char* text : in_order) {
        const size_t at = with_catalog.out.find(text, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << text << "\n" << with_catalog.out;
        // The next search starts one character into this match, not after it, because neighbouring
        // fragments can share line ends: the first one stops with two of them and the next begins
        // with one.
        from = at + 1;
    }
    // The output has to stop right there too. The searches above have passed by now, so it is long
    // enough for size() - 4 not to wrap.
    EXPECT_EQ(with_catalog.out.substr(with_catalog.out.size() - 4), "s>\n\n");
}

// -X outside a multicluster is no error: both commands say so and end
// with status 0.
TEST_F(CommandsProgramTest, MulticlusterOptionOutsideAMulticluster) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"cvq", {"-X", "all"}},
        {"cvstatus", {"-X", "all"}},
        {"cvstatus", {"-X", "c1", "c2", "-L", "machine"}},
    };
    for (const auto& c : cases) {
        const Outcome r = command(c.name, c.args);
        EXPECT_EQ(r.status, 0) << c.name << " " << c.args[1];
        EXPECT_EQ(r.out, std::string(c.name) + ": No multicluster environment found.\n") << r.err;
    }
    EXPECT_EQ(command("cvstatus", {"-X", "any"}).status, 1);
}

// Without the catalog every message still has its default text.
TEST_F(CommandsProgramTest, DefaultTextsWithoutTheCatalog) {
    nlspath = "/nonexistent/%N";
    Outcome r = command("cvq", {"-l", "-m"});
    EXPECT_EQ(r.out.find("cvq: 2512-038 The -m option and the -l option are not compatible.\nUsage: cvq"), 0u) << r.out;
    r = command("cvsubmit", {"-p", "m", "-s", "j"});
    EXPECT_EQ(r.err.find("cvsubmit: 2512-038 The -p option and the -s option are not compatible.\n"), 0u) << r.err;
    r = command("cvq", {});
    EXPECT_EQ(r.out.find("cvq: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon"), 0u);
}

// The -X list decides which word is the job command file, and the word
// that ends the list ends the options: nothing after it is read. The job
// command files do not exist, so the refusal names the one chosen.
TEST_F(CommandsProgramTest, CvsubmitClusterListEndsTheOptions) {
    // Status 255 goes with accepted options and a file that could not be read, 1 with wrong usage.
    // With c1 c2 other.cmd job.cmd the last word is the file and other.cmd counts as a cluster. In
    // the second row -k, refused elsewhere, goes unnoticed after the file. A list of a single word
    // leaves no file, and a file in front of -X is refused.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err_start;
    } cases[] = {
        {{"-X", "c1", "c2", "job.cmd"}, 255, "cvsubmit: cannot read the job command file job.cmd"},
        {{"-X", "c1", "c2", "job.cmd", "-q", "-k"}, 255, "cvsubmit: cannot read the job command file job.cmd"},
        {{"-X", "c1", "c2", "other.cmd", "job.cmd"}, 255, "cvsubmit: cannot read the job command file job.cmd"},
        {{"-X", "c1", "-q"}, 1, "cvsubmit: Usage: cvsubmit"},
        {{"-X", "-q", "job.cmd"}, 1, "cvsubmit: Usage: cvsubmit"},
        {{"-X", "c1"}, 1, "cvsubmit: Usage: cvsubmit"},
        {{"job.cmd", "-X", "c1"}, 1, "cvsubmit: Usage: cvsubmit"},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        const Outcome r = command("cvsubmit", c.args);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_EQ(r.err.find(c.err_start), 0u) << what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << what;
    }
}

// A schedd of the test's own on the Unix socket: takes one submission,
// keeps its monitor program and argument, and accepts the job with
// `steps` steps.
class FakeSchedd {
public:
    // The socket takes the path in dir where the command looks for its schedd. It is bound and
    // listening before the thread starts, so a command run right after the constructor can connect
    // without waiting, even if serve has not reached accept.
    FakeSchedd(const std::string& dir, int steps) : steps_(steps) {
        path_ = dir + "/Corv_schedd_stream";
        listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listen_, 1), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the socket is closed, as it may be using it. Removing the path
    // lets the next FakeSchedd in the same directory bind it again.
    ~FakeSchedd() {
        wait();
        close(listen_);
        unlink(path_.c_str());
    }
    // Returns when serve has ended, which takes a client that connects: with none, accept keeps
    // waiting. `request` belongs to the thread until then, so tests read it only after this call.
    // A second call finds the thread joined already and does nothing, so the destructor can call
    // it again.
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    JobSubmission request;

private:
    void serve() {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        FileDesc desc(fd);
        CvStream stream(&desc, XDR_DECODE);
        TransactionHeader header;
        if (!header.decode(stream) || !request.route(stream)) return;
        // The rest of the incoming record is passed over before the stream turns round to encode
        // the reply.
        stream.skiprecord();
        stream.encode();
        SubmissionReply reply;
        reply.rc = SubmissionReply::ACCEPTED;
        reply.schedd_host = "fakehost";
        reply.job_number = 5;
        reply.step_count = steps_;
        reply.route(stream);
        // TRUE sends the record at once rather than leaving it in the buffer, where the waiting
        // command would not see it.
        stream.endofrecord(TRUE);
    }
    std::string path_;
    int listen_ = -1;
    int steps_;
    std::thread thread_;
};

// Plays a step's notifier: sends `text` to the waiting command on this machine and returns 0 when
// it was sent whole, -1 otherwise. It waits for the command to close the connection, so this
// notice has been dealt with before the next call starts. A return of 0 says nothing on whether
// the notice counted.
int notify(int port, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return close(fd), -1;
    const ssize_t n = send(fd, text.data(), text.size(), 0);
    char c;
    (void)read(fd, &c, 1);   // the command closes the connection after one read
    close(fd);
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// The submission carries the submitter's umask, which its steps take.
TEST_F(CommandsProgramTest, TheSubmissionCarriesTheSubmittersUmask) {
    // Two different masks, so that a fixed value or the test's own umask could not pass for both.
    // The trace shows them in decimal: 027 as 23 and 002 as 2.
    for (const mode_t mask : {mode_t(027), mode_t(002)}) {
        SCOPED_TRACE(mask);
        // Made before the fork, so the socket is there when the command looks for it. Each turn
        // has its own, and its destructor clears the path for the next.
        FakeSchedd fake(dir, 1);
        writeFile("job.cmd", "#@ queue\n");
        test_support::ExecPlan plan(program("commands/cvsubmit"), {"cvsubmit", "-q", "job.cmd"});
        plan.setenv("CORV_CONFIG", config());
        // Forked here rather than through command(), because the umask has to be set in the child
        // between fork and exec; the test's own stays as it was.
        const pid_t pid = fork();
        if (pid == 0) {
            umask(mask);
            if (chdir(dir.c_str()) != 0) _exit(126);
            plan.exec();
        }
        fake.wait();
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(fake.request.umask, static_cast<int>(mask));
    }
}

// cvsubmit -s waits for one notice per step that carries the marker and
// the submission's own token; others are closed and not counted.
TEST_F(CommandsProgramTest, SyncWaitsForEveryStepsTokenedNotice) {
    // Two steps are promised here and in the job file, so the command must stay until it has had
    // two valid notices. The test drives it by hand, as command() would wait for an exit that
    // depends on the notices sent below.
    FakeSchedd fake(dir, 2);
    writeFile("job.cmd", "#@ queue\n#@ queue\n");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    test_support::ExecPlan plan(program("commands/cvsubmit"), {"cvsubmit", "-s", "job.cmd"});
    plan.setenv("CORV_CONFIG", config());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (chdir(dir.c_str()) != 0) _exit(126);
        plan.exec();
    }
    close(out[1]);
    fake.wait();
    EXPECT_NE(fake.request.monitor_program.find("/cvstepnotify"), std::string::npos);
    // host:port:4:token
    const std::string arg = fake.request.monitor_arg.data();
    // The argument is cut at its three colons: with node1:4711:4:abc, port 4711 lies between the
    // first two and the token after the third.
    const size_t first = arg.find(':'), second = arg.find(':', first + 1), third = arg.find(':', second + 1);
    ASSERT_NE(third, std::string::npos) << arg;
    EXPECT_EQ(arg.substr(second + 1, third - second - 1), "4");
    const int port = std::stoi(arg.substr(first + 1, second - first - 1));
    const std::string token = arg.substr(third + 1);
    EXPECT_EQ(token.size(), 32u);
    // Of the first four notices one counts: the first has no token, the third has one of the right
    // length but not this submission's, and the fourth repeats step 0.
    EXPECT_EQ(notify(port, "FOOBAR step 0 done"), 0);          // no token: not counted
    EXPECT_EQ(notify(port, "FOOBAR" + token + " fakehost.5.0"), 0);
    EXPECT_EQ(notify(port, "FOOBAR0123456789abcdef0123456789abcdef"), 0);
    EXPECT_EQ(notify(port, "FOOBAR" + token + " fakehost.5.0"), 0);   // a step reported again counts once
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child is still running. Each notify has
    // waited for its connection to close, so the four notices have been taken by then.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "one step is still due";
    EXPECT_EQ(notify(port, "FOOBAR" + token + " fakehost.5.1"), 0);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(drain(out[0]), "cvsubmit: The job \"fakehost.5\" with 2 job steps has been submitted.\n");
}

}  // namespace

// cvstatus against the central manager with this machine's startd and
// schedd reporting: the cluster summary, the standard, long, -f and -r
// machine listings, an unknown machine and the refusals.
TEST_F(CommandsProgramTest, CvstatusListsTheClusterAndItsMachines) {
    if (munge.empty()) GTEST_SKIP() << "no MUNGE service (CORV_MUNGE_SOCKET)";
    // Replaces the configuration from SetUp and leaves out SCHEDULER_TYPE, which is why the
    // summary below names the BACKFILL scheduler.
    writeConfiguration("MUNGE_SOCKET = " + munge + "\nDAEMON_USER = " + ownUserName() +
                       "\nMACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n");
    startCluster();
    const pid_t startd = start(program("peers/startd/Corv_startd"), {"Corv_startd", "-f", "-c", dir});
    ASSERT_TRUE(waitForLog(startd, "StartdLog", "listeners open.")) << log("StartdLog");
    // Until both the schedd and the startd have reported (the schedd's
    // report alone shows the startd down).
    const std::regex row("^Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
                         "(\\S.{24}) Avail  +\\d+ +\\d+ (Idle  |Run   |Busy  ) +\\d+ \\d+\\.\\d\\d +\\d+ \\S.{8} \\S.{8}\n$");
    // The listing of the whole cluster ends with its summary: the machine
    // per architecture and system, the total, the central manager, the
    // scheduler and the roll call of the machine list.
    const std::regex trailer(
        "^\n(\\S+/\\S+) +1 machines +\\d+  jobs +\\d+  running tasks\n"
        "Total Machines {14}1 machines +\\d+  jobs +\\d+  running tasks\n\n"
        "The Central Manager is defined on (\\S+)\n\n"
        "The BACKFILL scheduler is in use\n\n"
        "All machines on the machine_list are present.\n$");
    Outcome m;
    std::string listing, summary;
    for (int i = 0; i < 600; ++i) {
        m = command("cvstatus", {"-L", "machine"});
        // The listing ends at the first blank line. It keeps its own line end and the summary
        // starts with the blank line's, as both patterns expect: "row\n\nsum" becomes "row\n" and
        // "\nsum". Without a blank line everything is listing and the summary is empty.
        const size_t end = m.out.find("\n\n");
        listing = m.out.substr(0, end == std::string::npos ? end : end + 1);
        summary = end == std::string::npos ? "" : m.out.substr(end + 1);
        if (std::regex_match(listing, row)) break;
        usleep(50000);
    }
    EXPECT_EQ(m.status, 0) << m.err;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(listing, parts, row)) << m.out << log("NegotiatorLog");
    // The name column is 25 wide: node1 is followed by 20 blanks, and a longer name is cut. The
    // min keeps the unsigned subtraction from wrapping for names over 25 characters.
    EXPECT_EQ(parts[1].str(), trunc_string(host.c_str(), 25).data() + std::string(25 - std::min<size_t>(host.size(), 25), ' '));
    std::smatch summed;
    ASSERT_TRUE(std::regex_match(summary, summed, trailer)) << m.out;
    EXPECT_EQ(summed[2].str(), host);
    // A host list narrows the listing: no summary.
    EXPECT_EQ(command("cvstatus", {"-L", "machine", host}).out.find("Total Machines"), std::string::npos);

    // The cluster query's summary and long listing, the host and the two
    // counts that vary masked.
    const Outcome cluster = command("cvstatus", {});
    EXPECT_EQ(cluster.status, 0);
    const auto masked = [this](std::string text) {
        for (size_t at; (at = text.find(host)) != std::string::npos;) text.replace(at, host.size(), "HOST");
        // The counts are right-aligned in ten places, nine blanks or digits and a digit, so the
        // mask also checks the width: a 3 after nine blanks becomes "<count R10>", while one after
        // eight blanks is left as it is.
        return std::regex_replace(text, std::regex("[ \\d]{9}\\d (job steps|running tasks)"), "<count R10> $1");
    };
    EXPECT_EQ(masked(cluster.out),
              "Active         1/1\n"
              "Schedd         1/1         <count R10> job steps\n"
              "Startd         1/1         <count R10> running tasks\n\n\n"
              "The Central Manager is defined on HOST\n\n"
              "Absent:         0\n"
              "Startd:       Down    Drained   Draining      Flush    Suspend\n"
              "                 0          0          0          0          0\n"
              "Schedd:       Down    Drained   Draining\n"
              "                 0          0          0\n\n")
        << cluster.out;
    const Outcome cluster_long = command("cvstatus", {"-l"});
    EXPECT_EQ(cluster_long.status, 0);
    EXPECT_EQ(masked(cluster_long.out), "\nThe Central Manager is defined on HOST\n\n") << cluster_long.out;

    const Outcome l = command("cvstatus", {"-l", "-L", "machine"});
    EXPECT_EQ(l.out.find("===============================================================================\n"
                         "Name                = " + host + "\nMachine             = " + host + "\n"),
              0u)
        << l.out;
    EXPECT_NE(l.out.find("ScheddState         = Avail\n"), std::string::npos);

    const Outcome r = command("cvstatus", {"-r", "%n", "%scs", "%sca"});
    // -r prints bare fields joined by ! with no heading, where -f below prints a table with one.
    EXPECT_EQ(r.out, host + "!Avail!1\n");
    // The machine's starters, as its startd's run policy gives them (the
    // machine's CPUs when none are configured).
    const Outcome mt = command("cvstatus", {"-r", "%n", "%mt"});
    EXPECT_EQ(mt.out, host + "!" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "\n");
    const Outcome f = command("cvstatus", {"-f", "%n", "%scs"});
    EXPECT_EQ(f.out.find("Name                      Schedd  \n"), 0u) << f.out;

    // -h wins over plain words, which are then ignored.
    const Outcome named = command("cvstatus", {"-L", "machine", "nosuch", "-h", host});
    // nosuch would find nothing, as the query further down shows, so a listing here proves that -h
    // was used.
    EXPECT_EQ(named.out.find("Name "), 0u) << named.out;
    EXPECT_NE(named.out.find("\n" + trunc_string(host.c_str(), 25) + " "), std::string::npos) << named.out;

    // No machine group is configured: the machine is one of the others.
    const Outcome groups = command("cvstatus", {"-L", "machine_group"});
    EXPECT_EQ(groups.status, 0);
    EXPECT_NE(groups.out.find("\nOTHERS                         1/1      "), std::string::npos) << groups.out;
    // The central manager keeps no energy coefficients.
    const Outcome energy = command("cvstatus", {"-e"});
    EXPECT_EQ(energy.out, "cvstatus: There is currently no machine status to report.\n");
    EXPECT_EQ(energy.status, 0);

    const Outcome unknown = command("cvstatus", {"-L", "machine", "nosuch"});
    // An unknown machine is an empty answer, not an error: status 0, while the refusals below end
    // with 1.
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.out, "cvstatus: There is currently no machine status to report.\n");

    const struct {
        std::vector<std::string> args;
        const char* text;
    } refusals[] = {
        {{"-l", "-f", "%n"},
         "cvstatus: 2512-039 The -f option is not compatible with any of the following options: "
         "-C, -F, -M, -R, -a, -l, -r, -L.\n"},
        {{"-L", "nolevel"}, "cvstatus: 2512-290 No valid query level was specified."},
        {{"-f", "%n", "%n"}, "cvstatus: 2512-293 A duplicate category"},
        // a second group of plain host words
        {{"-L", "machine", host, "-l", "node2"}, "cvstatus: Usage: cvstatus [-?] [-H] [-v]"},
        {{"-b"}, "cvstatus: Usage: cvstatus [-?] [-H] [-v]"},
    };
    for (const auto& c : refusals) {
        const Outcome bad = command("cvstatus", c.args);
        EXPECT_EQ(bad.status, 1) << c.text;
        // The two streams are joined so that a row need not say which one carries the message; it
        // still has to come first.
        EXPECT_EQ((bad.out + bad.err).find(c.text), 0u) << bad.out << bad.err;
    }
}
