// cvspawn under its three names: the command line (host search, options,
// command text) as a table, and the program against a peer kit in the
// startd's place (what it sends, prints and exits with).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "config/Machine.h"
#include "PeerKit.h"
#include "cvspawn_args.h"
#include "peers/DaemonFixture.h"
#include "peers/StartdOrder.h"
#include "support/Bounds.h"
#include "support/PlainXdr.h"
#include "support/ExecPlan.h"

namespace {

// argv as the program gets it: changeable copies, ended by a null entry.
struct Argv {
    // The pointers go into words_, the object's own copy, so the parser may change or reorder them
    // without touching the caller's table. They are taken once words_ is complete; adding a word
    // later could move the strings and leave ptrs pointing at freed memory.
    explicit Argv(const std::vector<std::string>& words) : words_(words) {
        for (std::string& w : words_) ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
    }
    // The closing null entry is not counted: {"cvspawn", "h1"} makes three pointers and an argc of
    // 2.
    int argc() const { return static_cast<int>(ptrs.size()) - 1; }
    std::vector<std::string> words_;
    std::vector<char*> ptrs;
};

// The parser must find the host behind leading options, skip the options that follow it, and join
// the rest into one text with a blank after each word, the last one included: "echo", "hi" becomes
// "echo hi ".
TEST(CvspawnArgs, TheHostOptionsAndCommandWordsOfEachForm) {
    using O = SpawnRequestArgs::Outcome;
    const struct {
        SpawnForm form;
        std::vector<std::string> argv;
        O outcome;
        const char* host;
        const char* command;
        // One trace for each option passed over before the host, where -l and its word count as
        // one: "-l user h1 date" gives 1 and "-n -q -x -n h1 w" gives 4. Options after the host
        // leave none, so "h1 -l u -q cmd -n" gives 0, and its last -n belongs to the command
        // because it follows the first command word.
        size_t traces;
    } cases[] = {
        {SpawnForm::PLAIN, {"cvspawn", "h1", "-n", "echo", "hi"}, O::OK, "h1", "echo hi ", 0},
        {SpawnForm::PLAIN, {"cvspawn", "-l", "user", "h1", "date"}, O::OK, "h1", "date ", 1},
        {SpawnForm::PLAIN, {"cvspawn", "-q", "-x", "h1", "a", "b"}, O::OK, "h1", "a b ", 2},
        {SpawnForm::STDIO, {"cvspawn.stdio", "h1", "ls"}, O::OK, "h1", "ls ", 0},
        // every argument of the range passed over: the word after the last
        {SpawnForm::PLAIN, {"cvspawn", "-n", "-q", "-x", "-n", "h1", "w"}, O::OK, "h1", "w ", 4},
        {SpawnForm::PLAIN, {"cvspawn", "h1", "-l", "u", "-q", "cmd", "-n"}, O::OK, "h1", "cmd -n ", 0},
        {SpawnForm::PLAIN, {"cvspawn", "h1"}, O::NOT_ENOUGH, "", "", 0},
        {SpawnForm::PLAIN, {"cvspawn", "-n", "-q"}, O::NOT_ENOUGH, "", "", 2},
        {SpawnForm::PLAIN, {"cvspawn", "h1", "-z", "cmd"}, O::OPTION_ERROR, "h1", "", 0},
        {SpawnForm::PLAIN, {"cvspawn", "h1", "-l"}, O::OPTION_ERROR, "h1", "", 0},
        // the sshd form: the first argument alone, no command
        {SpawnForm::SSHD, {"cvspawn.sshd", "h1", "more", "-z", "words"}, O::OK, "h1", "", 0},
        {SpawnForm::SSHD, {"cvspawn.sshd", "h1"}, O::OK, "h1", "", 0},
        {SpawnForm::SSHD, {"cvspawn.sshd"}, O::NOT_ENOUGH, "", "", 0},
        {SpawnForm::SSHD, {"cvspawn.sshd", "-n", "h1"}, O::NOT_ENOUGH, "", "", 1},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& w : c.argv) shown += w + " ";
        SCOPED_TRACE(shown);
        Argv argv(c.argv);
        const SpawnRequestArgs got = parse_spawn_args(c.form, argv.argc(), argv.ptrs.data());
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.host, c.host);
        // The command is compared for accepted lines only; in the other rows the command column is
        // a filler.
        if (c.outcome == O::OK) {
            EXPECT_EQ(got.command, c.command);
        }
        EXPECT_EQ(got.traces.size(), c.traces);
    }
    // An -l without its word ahead of the host is a line with too few arguments, whereas the same
    // -l after a host, as in the table's "h1 -l", is an option error.
    Argv lone({"cvspawn", "-l"});
    EXPECT_EQ(parse_spawn_args(SpawnForm::PLAIN, 2, lone.ptrs.data()).outcome, O::NOT_ENOUGH);
}

TEST(CvspawnArgs, NamesFindingAndRemovingArguments) {
    // spawn_name takes the directory off, so the form depends on the last part of the path alone,
    // whether the program was called by a full path, a relative one or a bare name.
    EXPECT_EQ(spawn_form(spawn_name("/usr/bin/cvspawn")), SpawnForm::PLAIN);
    EXPECT_EQ(spawn_form(spawn_name("cvspawn.stdio")), SpawnForm::STDIO);
    EXPECT_EQ(spawn_form(spawn_name("./cvspawn.sshd")), SpawnForm::SSHD);
    EXPECT_EQ(spawn_form(spawn_name("/bin/rsh")), SpawnForm::WRONG_NAME);
    Argv argv({"cvspawn", "host", "pkill", "x"});
    // The search matches inside a word: "kill" is found in "pkill". That word stands at index 2,
    // so the 1 returned is not its position.
    EXPECT_EQ(find_args("kill", argv.argc(), argv.ptrs.data()), 1);
    EXPECT_EQ(find_args("spawn", 1, argv.ptrs.data()), 1);  // the program name counts
    EXPECT_EQ(find_args("zzz", argv.argc(), argv.ptrs.data()), 0);
    int argc = argv.argc();
    // Removing index 1 moves the later entries down together with the closing null, which then
    // stands at index 3, the new argc.
    remove_arg(1, &argc, argv.ptrs.data());
    EXPECT_EQ(argc, 3);
    EXPECT_STREQ(argv.ptrs[1], "pkill");
    EXPECT_EQ(argv.ptrs[3], nullptr);
    // An index past the end changes nothing: with argc at 3, removing entry 7 leaves 3.
    remove_arg(7, &argc, argv.ptrs.data());
    EXPECT_EQ(argc, 3);
}

// What one run left behind. The pid is kept after the process has ended because the debug trace
// file carries it in its name.
struct Outcome {
    int status = -1;
    std::string out, err;
    pid_t pid = 0;
};

// What `fd` carries until its end.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    // read gives 0 at the end and -1 on an error, and both end the loop. The end comes when the
    // last write end of the pipe is closed, so the caller has to close its own first.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs cvspawn as a program, under the name a test gives it.
class CvspawnRunner : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        // A run may switch to an ordinary user, who must be able to pass through this directory to
        // reach the link that is executed.
        chmod(dir.c_str(), 0755);
        writeConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        host = official_hostname().data();
        // Tests may change step_id before a run; with a host called n1 it starts as "n1.7.0".
        step_id = host + ".7.0";
    }
    void TearDown() override {
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    // Runs cvspawn under `name` (a link in the test's directory) with
    // `args`, as `as_uid` (root when 0), with CORV_STEP_ID `step_id`
    // (unset when `with_step_id` is false); stdout and stderr apart.
    Outcome run(const std::string& name, const std::vector<std::string>& args, bool with_step_id = true,
                bool debug = false) {
        // The program derives its form and the prefix of its messages from the name it is started
        // under, so the link's path serves both as the file to execute and as argv[0]. A second
        // run under the same name finds the link in place: symlink then fails without harm and the
        // existing link is used.
        const std::string link = dir + "/" + name;
        symlink(program("commands/cvspawn").c_str(), link.c_str());
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        Outcome r;
        std::vector<std::string> argv{link};
        argv.insert(argv.end(), args.begin(), args.end());
        // The arguments and the environment are prepared before the fork, which leaves the child
        // with its descriptors, its user and the exec.
        test_support::ExecPlan plan(link, argv);
        plan.setenv("CORV_CONFIG", config());
        if (with_step_id)
            plan.setenv("CORV_STEP_ID", step_id);
        else
            plan.unsetenv("CORV_STEP_ID");
        // The variable is removed when debug is off, so a value in the environment of the test run
        // cannot send the traces elsewhere.
        if (debug)
            plan.setenv("CV_COMMAND_DEBUG", "1");
        else
            plan.unsetenv("CV_COMMAND_DEBUG");
        r.pid = fork();
        if (r.pid == 0) {
            dup2(out[1], 1), dup2(err[1], 2);
            close(out[0]), close(err[0]);
            // The order matters: groups first, then the group id, and the user id last, because a
            // process that has given up root may no longer change its groups. A failure ends the
            // child with 125, which the caller sees as the status instead of a run under the wrong
            // user.
            if (as_uid != 0 && (setgroups(0, nullptr) != 0 || setgid(as_gid) != 0 || setuid(as_uid) != 0)) _exit(125);
            plan.exec();
        }
        // The parent's write ends must be closed before reading, or drain would never see the end
        // of either pipe.
        close(out[1]), close(err[1]);
        r.out = drain(out[0]);
        r.err = drain(err[0]);
        close(out[0]), close(err[0]);
        int status = 0;
        // The child is reaped after its output has been read. Waiting first would hang on a child
        // that writes more than a pipe holds, since it could not finish.
        waitpid(r.pid, &status, 0);
        // A death by signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    std::string host, step_id;
    // With as_uid at 0 the run keeps the user of the test and as_gid is not looked at, so a test
    // that changes user sets both.
    uid_t as_uid = 0;
    gid_t as_gid = 0;
};

// The program against a peer kit on the startd's Unix socket.
class CvspawnProgramTest : public CvspawnRunner {
protected:
    void SetUp() override {
        CvspawnRunner::SetUp();
        startd = std::make_unique<PeerKit>(CV_XactStartd);
        // The kit has to listen before the first run, at the socket path in the test's directory
        // where cvspawn looks for the startd.
        ASSERT_EQ(startd->listenUnix(dir + "/Corv_startd_stream"), 0);
    }
    void TearDown() override {
        // The kit goes before the base fixture is taken down, the reverse of SetUp. A test may
        // have dropped it already; resetting an empty pointer does nothing.
        startd.reset();
        CvspawnRunner::TearDown();
    }

    std::unique_ptr<PeerKit> startd;
};

TEST_F(CvspawnProgramTest, WhatEachCommandLinePrintsSendsAndExitsWith) {
    // The answer -8 turns into the message 2512-944 on standard output, and the program still
    // exits with 0. A positive answer to the sshd request is printed as the bare number.
    startd->onCode(SpawnMpichParallelTaskCmd, PeerReply::acknowledge(-8));
    startd->onCode(SpawnSSHDCmd, PeerReply::acknowledge(4711));
    const std::string not_found = "cvspawn: 2512-944 The step to start was not found on " + host + ".\n";
    // The rows with code 0 must end before the startd is asked. A word containing "pkill" ends the
    // program silently with status 0, even inside a longer argument or in the host's place. A
    // wrong program name, a missing step id and a bad option give 255, while too few arguments
    // give 1.
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool step_id;
        int status;
        std::string out;
        const char* err;      // a fragment of standard error
        unsigned int code;    // the request the kit hears, 0 none
        const char* command;  // its command text
    } cases[] = {
        {"cvspawn.sshd", {host, "more", "words"}, true, 0, "4711", "", SpawnSSHDCmd, ""},
        {"cvspawn", {host, "-n", "echo", "hi"}, true, 0, not_found, "", SpawnMpichParallelTaskCmd, "echo hi "},
        {"cvspawn", {"-l", "user", host, "date"}, true, 0, not_found, "", SpawnMpichParallelTaskCmd, "date "},
        {"cvspawn", {host, "sh", "-c", "pkill sleep"}, true, 0, "", "", 0, ""},
        {"cvspawn", {"pkillhost", "date"}, true, 0, "", "", 0, ""},
        {"cvspawner",
         {host, "date"},
         true,
         255,
         "",
         "cvspawner: Binary is named incorrectly. It must be cvspawn or cvspawn.stdio.  Cannot continue!",
         0,
         ""},
        {"cvspawn", {host, "date"}, false, 255, "", "cvspawn: CORV_STEP_ID is not set! Cannot continue!", 0, ""},
        {"cvspawn", {host}, true, 1, "", "cvspawn: Not enough arguments specified.  Cannot continue!", 0, ""},
        {"cvspawn",
         {host, "-z", "date"},
         true,
         255,
         "",
         "cvspawn: Error processing arguments.  Cannot continue!",
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args[0] + " " + std::to_string(c.args.size()));
        const Outcome r = run(c.name, c.args, c.step_id);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // An empty fragment is found in any text, so the rows with "" set no condition on standard
        // error.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Rows that expect silence look for the task request without waiting: the program has
        // ended by now, so a request would already have been sent. This relies on waitFor handing
        // out a request once, since earlier rows sent the same code.
        const unsigned int awaited = c.code ? c.code : static_cast<unsigned int>(SpawnMpichParallelTaskCmd);
        const auto heard = startd->waitFor(awaited, c.code ? test_support::scaledMs(5000) : 0);
        if (!c.code) {
            EXPECT_EQ(heard, nullptr) << "the startd was asked";
            continue;
        }
        ASSERT_NE(heard, nullptr);
        // The request carries the step id, then the command text, then the stdio number. For the
        // sshd form only the step id is read here.
        plain_xdr::Reader in(heard->payload.bytes);
        std::string step, command;
        ASSERT_TRUE(in.text(step));
        EXPECT_EQ(step, host + ".7.0");
        if (c.code == SpawnSSHDCmd) continue;
        // It starts at -1 so that the 0 expected below must have come from the request.
        int stdio = -1;
        ASSERT_TRUE(in.text(command) && in.integer(stdio));
        EXPECT_EQ(command, c.command);
        EXPECT_EQ(stdio, 0);
    }
}

// A negative port is printed as it is; no startd at all is -2 for both forms.
TEST_F(CvspawnProgramTest, NegativeAnswersArePrintedAsTheyAre) {
    startd->onCode(SpawnSSHDCmd, PeerReply::acknowledge(-4));
    EXPECT_EQ(run("cvspawn.sshd", {host}).out, "-4");
    startd.reset();
    // The socket's file is removed along with the kit, so that the next runs find nothing to
    // connect to.
    unlink((dir + "/Corv_startd_stream").c_str());
    EXPECT_EQ(run("cvspawn.sshd", {host}).out, "-2");
    const Outcome r = run("cvspawn.stdio", {host, "true"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "cvspawn.stdio: 2512-942 A communication error occurred while trying to connect to Corv_startd on " +
                  host + ".\n");
}

// With CV_COMMAND_DEBUG the traces go to /tmp/NAME.PID, while a failure's
// message stays on standard output; a task whose output ends at once is
// relayed as 0 bytes.
TEST_F(CvspawnProgramTest, DebugTracesGoToTheirFileAndOutputStaysOnStandardOutput) {
    startd->onCode(SpawnMpichParallelTaskCmd, PeerReply::acknowledge(-8));
    Outcome r = run("cvspawn", {host, "date"}, true, true);
    // exec keeps the process id, so the pid that fork returned is the one in the file's name. The
    // file lies outside the test's directory and is therefore removed here by hand.
    const std::string trace_file = "/tmp/cvspawn." + std::to_string(r.pid);
    const std::string traces = peer_test::readAll(trace_file);
    unlink(trace_file.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvspawn: 2512-944 The step to start was not found on " + host + ".\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(traces.find("cvspawn - DEBUG - host: " + host + ", step_id: " + host + ".7.0 COMMAND: date "),
              std::string::npos)
        << traces;
    EXPECT_NE(traces.find("exiting for host " + host + "!"), std::string::npos) << traces;

    // A new answer for the same request replaces the earlier one; 1 means that the task was
    // started, so cvspawn goes on to relay its output.
    startd->onCode(SpawnMpichParallelTaskCmd, PeerReply::acknowledge(1));
    r = run("cvspawn", {host, "true"}, true, true);
    const std::string relay_file = "/tmp/cvspawn." + std::to_string(r.pid);
    const std::string relay = peer_test::readAll(relay_file);
    unlink(relay_file.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(relay.find("encountered EOF from file descriptor"), std::string::npos) << relay;
    EXPECT_NE(relay.find("- DEBUG - 0 bytes of std i/o received from host " + host), std::string::npos) << relay;
}

}  // namespace

namespace {

// cvspawn inside a running step of our startd: the task runs as the step's
// owner with the step's environment and every byte of its output comes;
// others and steps that do not run here are refused.
class CvspawnWithStartdTest : public CvspawnRunner {
protected:
    void SetUp() override {
        CvspawnRunner::SetUp();
        // The skip comes after the base SetUp, so TearDown finds a complete fixture. startd_pid is
        // still -1 then.
        if (!owner.made) GTEST_SKIP() << "needs root and useradd to make a test user";
        startd_pid = start(program("peers/startd/Corv_startd"), {"Corv_startd", "-f", "-c", dir});
        // The order below needs a startd that is listening, so the log line is awaited first.
        ASSERT_TRUE(waitForLog(startd_pid, "StartdLog", "listeners open.")) << log("StartdLog");
        // The step sleeps for 100 seconds so that it is still running while a test spawns tasks
        // into it.
        StarterOrder o =
            peer_test::step_order(step_id, "#@ executable = /bin/sleep\n#@ arguments = 100\n", owner.name, dir);
        ASSERT_EQ(peer_test::start_step(dir, o), 1) << log("StartdLog");
        // Taking the order and starting the step are separate events; a task sent in between could
        // find no running step.
        ASSERT_TRUE(waitForLog(startd_pid, "StartdLog", "step " + step_id + ": started")) << log("StartdLog");
    }

    peer_test::TestUser owner;
    pid_t startd_pid = -1;
};

TEST_F(CvspawnWithStartdTest, ATaskOfTheStepsOwnerRunsAsTheOwnerAndAllItsOutputIsCopied) {
    std::string many;
    // The numbers with their newlines come to 168894 bytes, more than the 64 KiB a Linux pipe
    // holds by default, so the output cannot pass in a single pipe filling.
    for (int i = 1; i <= 30000; ++i) many += std::to_string(i) + "\n";
    as_uid = owner.uid, as_gid = owner.gid;
    // one word: the remote side's shell splits the command text
    const Outcome r = run("cvspawn", {host, "id -u; printf '%s' \"$CORV_STEP_ID\"; echo; seq 1 30000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(owner.uid) + "\n" + step_id + "\n" + many) << log("StartdLog");
    EXPECT_GT(r.out.size(), 64u * 1024);
}

// cvspawn.sshd prints the port of the step's sshd, without a newline.
TEST_F(CvspawnWithStartdTest, TheSshdFormPrintsThePortOfTheStepsSshd) {
    if (access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/sshd is not installed";
    as_uid = owner.uid, as_gid = owner.gid;
    const Outcome r = run("cvspawn.sshd", {host, "ignored", "words"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The digit check below would also pass on an empty text, so emptiness is ruled out first.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find_first_not_of("0123456789"), std::string::npos) << r.out;
    EXPECT_GT(std::atoi(r.out.c_str()), 0) << log("StartdLog");
    EXPECT_NE(
        log("StartdLog")
            .find("an sshd for " + owner.name + " (uid " + std::to_string(owner.uid) + ") listens on port " + r.out),
        std::string::npos)
        << log("StartdLog");
}

// Both refusals, a foreign user on a running step and the right user on a step unknown here, give
// the caller the same message. The startd's log tells the second one's reason.
TEST_F(CvspawnWithStartdTest, OtherUsersAndStepsThatDoNotRunHereAreRefused) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string not_found = "cvspawn: 2512-944 The step to start was not found on " + host + ".\n";
    as_uid = nobody->pw_uid, as_gid = nobody->pw_gid;
    Outcome r = run("cvspawn", {host, "touch", dir + "/never"});
    // A refusal does not show in the exit status, so the printed message has to be compared.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, not_found);
    EXPECT_NE(access((dir + "/never").c_str(), F_OK), 0);
    as_uid = owner.uid, as_gid = owner.gid;
    step_id = host + ".99.0";
    r = run("cvspawn", {host, "true"});
    EXPECT_EQ(r.out, not_found);
    EXPECT_NE(log("StartdLog").find("step " + step_id + " refused: the step does not run here"), std::string::npos);
}

}  // namespace
