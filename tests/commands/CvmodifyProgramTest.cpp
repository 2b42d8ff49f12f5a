// cvmodify as a program against a peer kit recording what it sends in the
// central manager's place: one table of command lines, the refusals the
// central manager's reply explains, and the -X loop over clusters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sdo/ArrayElement.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvModifyParms.h"
#include "PeerKit.h"
#include "cvmodify_run.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"
#include "support/ModifyOrders.h"
#include "support/ExecPlan.h"
#include "support/ForkAlone.h"

namespace {

// status stays -1 until the child has been waited for, a value no exit can give. out holds
// standard output and standard error together.
struct Outcome {
    int status = -1;
    std::string out;
};

// A test calls cvmodify() to run the program and then received() to read what reached cm, the kit
// answering in the central manager's place. Replies are set on cm before the run, since the
// program waits for them.
class CvmodifyProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        // The program completes a bare step such as "5.0" with this machine's official name, so
        // the expected requests are built from the same name.
        host = official_hostname().data();
        writeConfiguration();
        cm = std::make_unique<PeerKit>(CV_XactCM, 20000);
        // The socket name under dir is where the command connects, so the kit has to be listening
        // before a command is run.
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        // The default reply accepts every modification. Tests that need a refusal replace it.
        cm->onCode(JobModifyCmd, PeerReply::acknowledge(0));
    }
    void TearDown() override {
        // The kit goes first, before the directory that holds its socket is cleaned up by the base
        // class. A test may already have dropped it, and a second reset does nothing.
        cm.reset();
        CvConfig::clear_configuration();
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    // Runs commands/cvmodify with `args`, with the catalog out of reach so
    // that every message is its default text.
    Outcome cvmodify(const std::vector<std::string>& args, const std::string& config_path = "") {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        // The program's own name takes the first place, as argv requires; the options follow it.
        std::vector<std::string> argv{"cvmodify"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Arguments and environment are prepared before the fork. The kit has threads in this
        // process, and a child forked beside them should do little more than exec.
        test_support::ExecPlan plan(program("commands/cvmodify"), argv);
        plan.setenv("CORV_CONFIG", config_path.empty() ? config() : config_path).unsetenv("NLSPATH");
        const pid_t pid = fork();
        if (pid == 0) {
            // Both streams go into the same pipe, so a test finds a message wherever the program
            // printed it.
            dup2(out[1], 1), dup2(out[1], 2);
            close(out[0]);
            plan.exec();
        }
        // The parent has to give up its write end, or the read loop below would wait for an end of
        // file that cannot come.
        close(out[1]);
        Outcome r;
        char buffer[4096];
        // Reads to the end of file before waiting for the child. In the other order a child that
        // fills the pipe would block in write while the parent blocks in waitpid.
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, n);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal becomes 128 plus its number, as shells report it, so a crash cannot
        // pass for one of the expected statuses 0 and 1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    // The request the kit received, as "op value [value] step".
    std::string received(int wait_ms) {
        // An empty result means that no request came within wait_ms. The tables depend on a
        // request being handed out once: after a row that sent one, the next refused row must find
        // nothing.
        auto got = cm->waitFor(JobModifyCmd, wait_ms);
        if (!got) return "";
        auto parms = modify_parms_of(got->payload.bytes);
        // Kept apart from the empty string, so that a request that arrived damaged is not taken
        // for none.
        if (!parms) return "unreadable";
        std::ostringstream text;
        // The operation numbers come first, then the values as type and text, then the step: "-c 2
        // 5.0" reads "1 Integer:2 [host.5.0]", with the real host name.
        for (int i = 0; i < parms->op_list.size(); ++i) text << parms->op_list[i] << " ";
        for (int i = 0; i < parms->valueCount(); ++i) {
            string v;
            text << type_to_string(parms->value(i)->type()) << ":" << parms->value(i)->to_string(v).data() << " ";
        }
        // The brackets are written even without a step, so a request that names none ends in "[]"
        // and differs visibly from one that does.
        text << "[";
        for (int i = 0; i < parms->step_list.size(); ++i) text << parms->step_list[i].data();
        text << "]";
        return text.str();
    }

    // What received() prints for a step of this machine: with host "nodea" the default gives
    // "[nodea.5.0]".
    std::string step(const char* job_step = "5.0") const { return "[" + host + "." + job_step + "]"; }

    std::string host;
    std::unique_ptr<PeerKit> cm;
};

// Looked for as part of the output. Neither this text nor kNotSent contains the other, so finding
// one says nothing about the other.
constexpr const char* kSent = "cvmodify: request has been sent to Corvane.";
constexpr const char* kNotSent = "cvmodify: request has not been sent to Corvane.";
// Short form printed for mistakes, and also the opening of the help, where the list of options
// follows it.
constexpr const char* kUsage =
    "Usage: cvmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | "
    "-m consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no | -s "
    "q_sysprio | -p {preempt|nopreempt} | -k keyword=value } jobstep }";

// Each command line: its exit status, what it printed and the request the
// central manager received ("" for none), step "5.0" being this machine's.
TEST_F(CvmodifyProgramTest, CommandLines) {
    // Every text in printed has to occur somewhere in the output; an empty list demands that
    // nothing at all was printed.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> printed;
        std::string request;  // "op value... [step]"; "S" stands for this machine's step 5.0
    };
    const std::string s = step();
    // Where -c and the trace window meet, the later one is sent. Signs depend on the form: "-s +5"
    // is refused, yet "-k sysprio= +7" sends 7. Keywords differ too: "CLASS" is taken as class,
    // but "Resources" with a capital is refused, and qz_node_configuration may stand without a
    // value, which sends an empty string. Memory goes out in bytes, 5000000 * 1048576 =
    // 5242880000000, and clock times in seconds, so 2:00:00 becomes 7200.
    const Case cases[] = {
        {"a second modification option",
         {"-c", "4", "-m", "100", "5.0"},
         1,
         {"cvmodify: 2512-039 The -m option is not compatible with any of the following options: -x, -c, -m, -W, -C, "
          "-a, -s, -p.",
          kUsage},
         ""},
        {"consumable CPUs", {"-c", "2", "5.0"}, 0, {kSent}, "1 Integer:2 S"},
        {"CPUs that are not digits",
         {"-c", "2x", "5.0"},
         1,
         {"cvmodify: 2512-040 Invalid input specified: \"2x\" is not valid for \"ConsumableCpus\".", kNotSent},
         ""},
        {"quiet", {"-q", "-a", "acct9", "5.0"}, 0, {}, "5 String:acct9 S"},
        {"the trace window after an option wins",
         {"-c", "2", "-t", "100", "-d", "60", "5.0"},
         0,
         {kSent},
         "24 Array:100 60 S"},
        {"an option after the trace window wins",
         {"-t", "100", "-d", "60", "-c", "3", "5.0"},
         0,
         {kSent},
         "1 Integer:3 S"},
        {"the trace window without a step", {"-t", "100", "-d", "60"}, 0, {kSent}, "24 Array:100 60 []"},
        {"-t without -d", {"-t", "100", "5.0"}, 1, {"cvmodify: The -t and -d option must be specified."}, ""},
        {"-s with one minus sign", {"-s", "-5", "5.0"}, 0, {kSent}, "7 Integer:-5 S"},
        {"-s with a plus sign", {"-s", "+5", "5.0"}, 1, {"\"+5\" is not valid for \"q_sysprio\"", kNotSent}, ""},
        {"-s with two minus signs", {"-s", "--5", "5.0"}, 1, {"is not valid for \"q_sysprio\""}, ""},
        {"-k sysprio with blanks and a plus sign", {"-k", "sysprio= +7", "5.0"}, 0, {kSent}, "7 Integer:7 S"},
        {"-k sysprio with two signs", {"-k", "sysprio=+-7", "5.0"}, 1, {"is not valid for \"sysprio\""}, ""},
        {"-k Resources must match exactly",
         {"-k", "Resources=ConsumableCpus(1)", "5.0"},
         1,
         {"cvmodify: Resources=ConsumableCpus(1) is not a valid keyword assignment.", kNotSent},
         ""},
        {"-k resources", {"-k", "resources=ConsumableCpus(1)", "5.0"}, 0, {kSent}, "15 String:ConsumableCpus(1) S"},
        {"-k CLASS is class", {"-k", "CLASS=short", "5.0"}, 0, {kSent}, "4 String:short S"},
        {"-k without =value",
         {"-k", "class", "5.0"},
         1,
         {"cvmodify: class is not a valid keyword assignment.", kUsage},
         ""},
        {"-k qz_node_configuration without =value", {"-k", "qz_node_configuration", "5.0"}, 0, {kSent}, "14 String: S"},
        {"-k qz_shape of four numbers", {"-k", "qz_shape=1x1x1x2", "5.0"}, 0, {kSent}, "9 String:1x1x1x2 S"},
        {"-k qz_shape of three numbers", {"-k", "qz_shape=1x1x2", "5.0"}, 1, {"is not valid for \"qz_shape\""}, ""},
        {"-k qz_requirements without Memory",
         {"-k", "qz_requirements=Disk > 1", "5.0"},
         1,
         {"\"Disk > 1\" is not valid for \"qz_requirements\""},
         ""},
        {"-k qz_requirements that is no condition",
         {"-k", "qz_requirements=Memory + 1", "5.0"},
         1,
         {"is not valid for \"qz_requirements\""},
         ""},
        {"-k qz_requirements", {"-k", "qz_requirements=Memory >= 512", "5.0"}, 0, {kSent}, "13 String:Memory >= 512 S"},
        {"-k an unknown keyword",
         {"-k", "colour=red", "5.0"},
         1,
         {"cvmodify: colour=red is not a valid keyword assignment.", kNotSent},
         ""},
        // 5000000 MB is more than 32 bits can hold: both forms send it whole,
        // in bytes.
        {"-m above 32 bits", {"-m", "5000000", "5.0"}, 0, {kSent}, "2 Int64:5242880000000 S"},
        {"-k consumableMemory above 32 bits",
         {"-k", "consumableMemory=5000000", "5.0"},
         0,
         {kSent},
         "2 Int64:5242880000000 S"},
        {"-W", {"-W", "10", "5.0"}, 0, {kSent}, "3 Integer:10 S"},
        {"-k wall_clock_limit",
         {"-k", "wall_clock_limit=2:00:00,1:00:00", "5.0"},
         0,
         {kSent},
         "22 Int64:7200 Int64:3600 S"},
        {"-k startdate that is no date", {"-k", "startdate=soon", "5.0"}, 1, {"startdate \"soon\"", kNotSent}, ""},
        {"-p preempt", {"-p", "PREEMPT", "5.0"}, 0, {kSent}, "6 Integer:1 S"},
        {"-p nopreempt", {"-p", "nopreempt", "5.0"}, 0, {kSent}, "6 Integer:0 S"},
        {"-p another word", {"-p", "maybe", "5.0"}, 1, {"\"maybe\" is not valid for \"Preemptable\""}, ""},
        {"a full step id", {"-C", "short", "elsewhere.7.1"}, 0, {kSent}, "4 String:short [elsewhere.7.1]"},
        {"no step", {"-c", "2"}, 1, {kUsage}, ""},
        {"two steps", {"-c", "2", "5.0", "6.0"}, 1, {kUsage}, ""},
        {"no modification", {"5.0"}, 1, {kUsage}, ""},
        {"-X without a multicluster",
         {"-X", "a", "-c", "2", "5.0"},
         1,
         {"cvmodify: No multicluster environment found."},
         ""},
        {"-X any",
         {"-X", "any", "-c", "2", "5.0"},
         1,
         {"cvmodify: The reserved word \"any\" is not a valid value for -X for this command.", kUsage},
         ""},
        {"an unknown option", {"-z", "5.0"}, 1, {kUsage}, ""},
        {"a non-ASCII argument",
         {"-C", "sh\xc3\xb6rt", "5.0"},
         1,
         {"cvmodify: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
          "Exiting."},
         ""},
        {"version", {"-v"}, 0, {"cvmodify"}, ""},
        {"help", {"-H"}, 0, {kUsage, "Options:", " -k keyword=value ..", "          wall_clock_limit", " jobstep"}, ""},
    };
    for (const Case& c : cases) {
        // Puts the row's description into each failure message, since all rows share the same
        // checks.
        SCOPED_TRACE(c.what);
        const Outcome r = cvmodify(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        for (const std::string& text : c.printed)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        // An empty list would pass the loop above without testing anything, so the quiet row needs
        // its own check for silence.
        if (c.printed.empty()) {
            EXPECT_EQ(r.out, "");
        }
        std::string want = c.request;
        // Replaces a closing S by the step text. "4 String:short S" becomes "4 String:short
        // [host.5.0]", while requests that end in a bracket and the empty one stay as they are.
        if (want.size() >= 1 && want.back() == 'S') want.replace(want.size() - 1, 1, s);
        // Where nothing may arrive a short wait is enough, because the program has already ended.
        // The long limit applies to rows that expect a request. Comparing the whole text also
        // catches a wrong operation number, type or step.
        EXPECT_EQ(received(want.empty() ? test_support::scaledMs(100) : test_support::scaledMs(10000)), want);
    }
}

// -? anywhere prints the usage and ends with 0 before the configuration is
// read: even without one.
TEST_F(CvmodifyProgramTest, AQuestionMarkAnywhereIsTheUsageBeforeTheConfiguration) {
    // The question mark stands alone, after a complete command and in the middle of one, twice
    // with further letters attached, and the usage must win in all three places.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-?x"}, {"-c", "2", "5.0", "-?"}, {"-c", "2", "-?zz", "5.0"}}) {
        // The path names no file, so a command that read its configuration first would fail here
        // with status 1.
        const Outcome r = cvmodify(args, dir + "/no-such-config");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(kUsage), std::string::npos) << r.out;
    }
    // The same missing file without -? does fail, which shows that the runs above really had no
    // configuration to read.
    const Outcome r = cvmodify({"-c", "2", "5.0"}, dir + "/no-such-config");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cvmodify: 2512-023 Could not obtain configuration data."), std::string::npos) << r.out;
    // One wait covers the four runs of this test.
    EXPECT_EQ(received(test_support::scaledMs(100)), "");
}

// A refusal prints the central manager's texts, or the line its code
// stands for when the reply brings none, and the command exits 1.
TEST_F(CvmodifyProgramTest, ARefusalPrintsTheRepliesTexts) {
    // code, name and text fill the kit's reply, and printed is the part of the output that must
    // follow from them.
    struct Case {
        const char* what;
        int code;
        const char* name;
        const char* text;
        const char* printed;
    };
    // The table keeps pointers into this string, so it has to outlive the rows.
    const std::string id = host + ".5.0";
    // The first row brings its own text, which is printed as it is. The others leave text empty,
    // so the line is chosen by code and may take in the name: -17 with "nobody" ends in "for user
    // nobody."
    const Case cases[] = {
        {"a text from the central manager", -28, id.c_str(), "Corv_negotiator: 2512-590 Syntax error: ...",
         "Corv_negotiator: 2512-590 Syntax error: ..."},
        {"an administrator's operation", -13, id.c_str(), "", "Only a Corvane administrator may modify this attribute"},
        {"the owner's", -14, id.c_str(), "", "Only the owner of step"},
        {"a step that does not exist", -15, id.c_str(), "", "does not exist."},
        {"a class refused to the user", -17, "nobody", "", "The new class is not valid for user nobody."},
        {"a limit that does not grow", -35, id.c_str(), "", "does not exceed the current one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reply carries three parallel arrays: the entry at one position in codes, names and
        // texts describes one refusal. Here each holds a single entry.
        Vector<int> codes(0, 5);
        codes.insert(c.code);
        Vector<string> names(0, 5), texts(0, 5);
        names.insert(string(c.name));
        texts.insert(string(c.text));
        // The kit answers -1 first and then sends one record made of the three arrays, in the
        // order code, name, text.
        cm->onCode(JobModifyCmd, PeerReply::acknowledgeThenRecords(
                                     -1, {{peer_element(Element::allocate_array(CV_IntegerType, codes)),
                                           peer_element(Element::allocate_array(CV_StringType, names)),
                                           peer_element(Element::allocate_array(CV_StringType, texts))}}));
        const Outcome r = cvmodify({"-C", "short", "5.0"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kNotSent), std::string::npos) << r.out;
        // The request did arrive, so the refusal comes from the reply and not from the command's
        // own checks. Reading it also keeps it from being counted for the next row.
        EXPECT_NE(received(test_support::scaledMs(10000)), "");
    }
    // A central manager that ends the connection without an answer.
    cm->onCode(JobModifyCmd, PeerReply::none());
    const Outcome r = cvmodify({"-C", "short", "5.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(kNotSent), std::string::npos) << r.out;
}

// With cluster stanzas, -X names the clusters one call each, in order, with
// CV_CLUSTER_LIST naming the cluster during the call; a failure stops the
// loop. The call is a stand-in recording what it sees: requests to other
// clusters cannot be sent by this build.
TEST_F(CvmodifyProgramTest, DashXCallsOncePerClusterInOrderAndStopsAtAFailure) {
    // Appended to the configuration already written, and before the first run, because the program
    // reads the file when it starts. "here" is marked as the local cluster, a and b are others.
    std::ofstream(dir + "/Corv_admin", std::ios::app)
        << "cluster here {\nLOCAL = true\n}\ncluster a {\n}\ncluster b {\n}\n";
    const std::string seen = dir + "/seen";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* failing;  // the cluster whose call fails, or ""
        int status;
        std::string calls;  // CV_CLUSTER_LIST at each call
    };
    // Without -X the call still happens once, and the record is a bare ";": CV_CLUSTER_LIST is
    // then set but empty, since an unset variable would be recorded as "(unset)".
    const Case cases[] = {
        {"two clusters", {"-X", "a", "-X", "b", "-c", "2", "5.0"}, "", 0, "a;b;"},
        {"a failure in the first stops before the second", {"-X", "a", "-X", "b", "-c", "2", "5.0"}, "a", 1, "a;"},
        {"no -X", {"-c", "2", "5.0"}, "", 0, ";"},
        // The configuration keeps no remote clusters' records yet: "all" is
        // the local cluster.
        {"all", {"-X", "all", "-c", "2", "5.0"}, "", 0, "here;"},
    };
    // The library's own call cannot reach another cluster: nothing is sent.
    const Outcome r = cvmodify({"-X", "a", "-c", "2", "5.0"});
    // Run as the real program, with the library's own call, while the kit is still there to show
    // that no request reached it.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("The request for cluster a cannot be sent"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kNotSent), std::string::npos) << r.out;
    EXPECT_EQ(received(test_support::scaledMs(100)), "");
    // The calls below are made in a child of this process: with no kit's
    // threads beside it, it holds no lock another thread took.
    cm.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(seen.c_str());
        const pid_t pid = test_support::forkAlone();
        // Fatal, because a failed fork returns -1 and waitpid below would then wait for any child.
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("CORV_CONFIG", config().c_str(), 1);
            setenv("MODIFY_TEST_SEEN", seen.c_str(), 1);
            setenv("MODIFY_TEST_FAILING", c.failing, 1);
            // The child's output goes to a file beside the record, which the last check prints
            // when the calls are not as expected.
            const int devnull = open((seen + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::vector<char*> argv{const_cast<char*>("cvmodify")};
            // The pointers lead into the row's strings, which stay alive while the child runs.
            for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            // argv has to end in a null pointer that argc does not count: "-c 2 5.0" makes five
            // entries and an argc of 4.
            argv.push_back(nullptr);
            // The child has inherited what this process had loaded. Clearing it makes
            // cvmodify_main read the file named by CORV_CONFIG, with the cluster stanzas added
            // above.
            CvConfig::clear_configuration();
            // The function's result becomes the child's exit status. _exit leaves without running
            // this process's exit handlers or flushing its buffers a second time.
            _exit(cvmodify_main(static_cast<int>(argv.size() - 1), argv.data(),
                                [](int, CvError**, CV_modify_param**, char**, const char*) {
                                    const char* value = getenv("CV_CLUSTER_LIST");
                                    std::ofstream(getenv("MODIFY_TEST_SEEN"), std::ios::app)
                                        << (value ? value : "(unset)") << ";";
                                    const char* failing = getenv("MODIFY_TEST_FAILING");
                                    // The check for an empty failing name comes before the
                                    // comparison: without -X both strings are empty and would
                                    // compare equal, turning the successful row into a failure.
                                    return value && *failing && strcmp(value, failing) == 0 ? -2 : 0;
                                }));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status, so this has to hold before the next line
        // means anything.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        // With a failing, "a;" shows that the loop ended there and b was not called; its exit
        // status alone would not tell.
        EXPECT_EQ(peer_test::readAll(seen), c.calls) << peer_test::readAll(seen + ".out");
    }
}

}  // namespace
