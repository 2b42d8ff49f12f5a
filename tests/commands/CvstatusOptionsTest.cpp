// cvstatus's option parse and conflict checks as a program, against a peer
// kit that answers the cluster and machine queries in the central manager's
// place: what each command line prints, on which stream, and its status.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fwork/AllCommands.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "job/ClusterStatusRecord.h"
#include "job/MachineGroupStatusRecord.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/ExecPlan.h"

namespace {

// The status stays -1 until the child has been waited for, a value that none of the cases expects.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Reads up to end of file, or to a read error, and then closes the descriptor. End of file comes
// only once no process holds the pipe's write end open, so the caller must close its own copy
// first.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fd);
    return text;
}

// A machine of the kit's machine answer, with its super node.
PeerElement machine(const char* name, int super_node) {
    // The machine is made directly and not taken from the configuration, as it exists only to be
    // sent in the kit's answer.
    auto* m = new CvMachine();
    m->name = name;
    m->set_architecture("x86_64");
    m->set_opsys("Linux");
    m->set_startd_state("Idle");
    // The number reappears in the topology names: 1 is listed under supernode_001. The -1 given to
    // n0 puts it in no supernode at all.
    m->set_super_node(super_node);
    return peer_element(m);
}

// The fixture runs the real program as a child process against a kit listening in the test's
// directory. SetUp registers the standing answers, a test may add group answers, and cvstatus()
// then runs one command line and returns what it printed. The same kit serves all runs of one
// test.
class CvstatusOptionsTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        writeConfiguration();
        setenv("CORV_CONFIG", config().c_str(), 1);
        // The configuration held in this process is dropped after the variable has changed, so
        // settings of an earlier test do not linger.
        CvConfig::clear_configuration();
        host = official_hostname().data();
        kit = std::make_unique<PeerKit>(CV_XactCM, 20000);
        // The socket has to be listening before the first cvstatus() call, hence the fatal check.
        ASSERT_EQ(kit->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        auto* cluster = new ClusterStatusRecord();
        cluster->cluster_name = "c1";
        cluster->central_manager = host.c_str();
        // An integer 0 ends each record, after its elements. The group answer below is built in
        // the same way, even when it has no groups.
        kit->onCode(QueryClustersCmd, PeerReply::withRecords({{peer_element(cluster), peer_int(0)}}));
        // The names are deliberately out of order: "-a" must keep n2, n1, n0 as answered, while
        // "-L machine" must show n0, n1, n2. An answer already in order could not tell the two
        // apart.
        kit->onCode(QueryMachinesCmd,
                    PeerReply::withRecords({{machine("n2", 2), machine("n1", 1), machine("n0", -1), peer_int(0)}}));
    }
    void TearDown() override {
        // The kit goes first, before the configuration and the directory set up for it are taken
        // down.
        kit.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    // Runs the built program once with the given arguments and collects both streams and the exit
    // status. Standard output is read on this thread and standard error on a second one.
    Outcome cvstatus(const std::vector<std::string>& args) {
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        std::vector<std::string> argv{"cvstatus"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The argument list and environment are put together before the fork, leaving the child
        // little more than system calls. If the process has other threads, allocating memory
        // between fork and exec could hang on a lock held at the time of the fork.
        test_support::ExecPlan plan(program("commands/cvstatus"), argv);
        // In NLSPATH, %N stands for the name of the message catalog, so catalogs are looked up in
        // the build directory and not among the system's.
        plan.setenv("NLSPATH", build + "/%N");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1), dup2(err[1], 2);
            close(out[0]), close(err[0]);
            // _exit leaves without running the exit handlers or flushing the buffers that the
            // child inherited from the test process. Since the cases expect 0 or 1, a 126 stands
            // out as a failed start.
            if (chdir(dir.c_str()) != 0) _exit(126);
            plan.exec();
        }
        // Without this the parent would itself keep the write ends open, and drain would wait
        // forever for an end of file.
        close(out[1]), close(err[1]);
        Outcome r;
        // Both pipes must be read at the same time. If one were read to its end first, a child
        // that filled the other would block on its write, and neither side would go on.
        std::thread errors([&] { r.err = drain(err[0]); });
        r.out = drain(out[0]);
        // The thread writes r.err, so it has to be finished before r is returned.
        errors.join();
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal is reported in the shell's manner as 128 plus its number, for example
        // 137 for signal 9, so it cannot pass for an expected 0 or 1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    // The kit answers the machine-group query with `groups`.
    void answerGroups(const std::vector<const char*>& groups) {
        // All groups go into one record with a single closing 0. An empty list therefore still
        // gives a valid answer, holding nothing but that 0.
        PeerElements record;
        for (const char* name : groups) {
            auto* g = new MachineGroupStatusRecord();
            g->name = name;
            g->machine_list.insert(string("n1"));
            // These totals are what the listings print for a group: the 1 under NMachs in the
            // table and "Idle(1)" in the long form.
            g->totals.machines = 1;
            g->totals.startd_counts[MachineTotals::S_IDLE] = 1;
            record.push_back(peer_element(g));
        }
        record.push_back(peer_int(0));
        kit->onCode(QueryMachineGroupCmd, PeerReply::withRecords({record}));
    }
    // Counts from the kit's creation on, not per run, so callers take the number before a run and
    // compare the difference.
    size_t received(unsigned int code) const {
        size_t n = 0;
        for (const auto& t : kit->received()) n += t->code == code;
        return n;
    }

    std::string host;
    std::unique_ptr<PeerKit> kit;
};

const std::string kUsage =
    "cvstatus: Usage: cvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-e] [-X {cluster_list | all}] "
    "[-f category_list] [-r category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";

// The list is passed in as text because it differs from option to option, in its members as well
// as in their order.
std::string incompatible(const char* option, const char* listed) {
    return std::string("cvstatus: 2512-039 The ") + option +
           " option is not compatible with any of the following options: " + listed + ".\n" + kUsage;
}

std::string not_built(const char* what) {
    return std::string("cvstatus: The ") + what + " is not available in this build.\n";
}

std::string no_adapter(const char* machine) { return std::string(79, '=') + "\n" + machine + "\nNo adapter found\n\n"; }

// Every conflict and argument check of the option parse, the checks made
// once the cluster answered, and where a listing this build does not offer
// is refused: each line's whole standard output (standard error stays
// empty) and status.
TEST_F(CvstatusOptionsTest, OptionChecksInTheirOrder) {
    // A conflict is checked against the list of the option being read, and the lists are not
    // symmetrical, so order matters. "-M -R" is refused because the list of -R has -M, but "-R -M"
    // passes, since the list of -M lacks -R, and ends in the module listing. In the same way "-C
    // -a" is a conflict, while "-a -C" gets as far as the refusal of -C.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        // an option after one it conflicts with
        {{"-l", "-r", "%n"}, incompatible("-r", "-C, -F, -M, -R, -f, -l, -a, -L"), 1},
        {{"-a", "-f", "%n"}, incompatible("-f", "-C, -F, -M, -R, -a, -l, -r, -L"), 1},
        {{"-R", "-l"}, incompatible("-l", "-C, -F, -M, -R, -f, -r, -a"), 1},
        {{"-F", "-a"}, incompatible("-a", "-l, -C, -F, -M, -R, -f, -r, -L"), 1},
        {{"-M", "-R"}, incompatible("-R", "-C, -F, -M, -a, -f, -l, -r, -L"), 1},
        {{"-C", "-F"}, incompatible("-F", "-C, -M, -R, -a, -f, -l, -r, -L"), 1},
        {{"-l", "-C"}, incompatible("-C", "-F, -M, -R, -f, -l, -L"), 1},
        {{"-C", "-a"}, incompatible("-a", "-l, -C, -F, -M, -R, -f, -r, -L"), 1},
        {{"-h", "n1", "-T", "supernode_001"}, incompatible("-T", "-C, -F, -M, -R, -a, -f, -h, -l, -r, -L"), 1},
        // -L counts from the first pass, wherever it stands
        {{"-M", "-L", "machine"}, incompatible("-M", "-C, -F, -a, -f, -l, -r, -L"), 1},
        // -e beside any other listing option, before or after it
        {{"-e", "-l"}, incompatible("-e", "-T, -P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L"), 1},
        {{"-C", "-e"}, incompatible("-e", "-T, -P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L"), 1},
        {{"n1", "-e"}, incompatible("-e", "-T, -P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L"), 1},
        {{"-L", "cluster", "-e"}, incompatible("-e", "-T, -P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L"), 1},
        // option values
        {{"-T"},
         "cvstatus: 2512-307 No valid topology group was specified. A valid topology group is required with the -T "
         "option.\n",
         1},
        {{"-r"},
         "cvstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + kUsage,
         1},
        {{"-f", "%zz"},
         "cvstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + kUsage,
         1},
        {{"-f", "%n", "%n"},
         "cvstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n" + kUsage,
         1},
        {{"-L", "nolevel"},
         "cvstatus: 2512-290 No valid query level was specified. A valid query level is required with the -L "
         "option.\n",
         1},
        {{"-X", "any"}, "The reserved word \"any\" is not a valid value for -X for this command.\n", 1},
        {{"-X", "c1"}, "cvstatus: No multicluster environment found.\n", 0},
        // letters without a case, and a second group of host words
        {{"-b"}, kUsage, 1},
        {{"-B"}, kUsage, 1},
        {{"-P"}, kUsage, 1},
        {{"-Z"}, kUsage, 1},
        {{"n1", "-W", "n2"}, kUsage, 1},
        {{"-?"}, kUsage, 0},
        // once the cluster answered
        {{"-F", "n1"},
         "cvstatus: 2512-299 If -F option is specified then a host list can not be specified.\n" + kUsage,
         1},
        {{"-F"}, not_built("floating resource listing (-F)"), 1},
        {{"-a", "-C"}, not_built("multicluster listing (-C)"), 1},
        // a cluster record without energy coefficients
        {{"-e"}, "\n\n", 0},
        // the machine listings of the answer's machines, which report
        // neither resources nor modules
        {{"-R"},
         "cvstatus: No machine in the list of specified machine(s) is configured to use consumable resources.\n",
         0},
        {{"-a"}, no_adapter("n2") + no_adapter("n1") + no_adapter("n0"), 0},
        {{"-R", "-M"}, "cvstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n", 0},
    };
    for (const auto& c : cases) {
        // The joined arguments only label a failure, so that it can be traced to its command line.
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        const Outcome r = cvstatus(c.args);
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.err, "") << line;
        EXPECT_EQ(r.status, c.status) << line;
    }
}

// -T lists the machines of one topology group, in the order the central
// manager answered them; a group nobody belongs to gives the header alone.
TEST_F(CvstatusOptionsTest, TopologyGroupNarrowsTheMachineTable) {
    // machine() sets a supernode but no segment, so segment_001 matches nobody, and supernode_003
    // is a number that no machine has. The last case, without -T, shows that all three machines
    // are in the answer.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> rows;
    } cases[] = {
        {{"-T", "supernode_001"}, {"n1"}}, {{"-T", "supernode_002"}, {"n2"}},       {{"-T", "supernode_003"}, {}},
        {{"-T", "segment_001"}, {}},       {{"-L", "machine"}, {"n0", "n1", "n2"}},
    };
    for (const auto& c : cases) {
        const Outcome r = cvstatus(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1] << r.out;
        // The loop below takes the first line to be the header, so the test stops here if the
        // output begins in any other way.
        ASSERT_EQ(r.out.find("Name "), 0u) << c.args[1] << r.out;
        std::vector<std::string> rows;
        // Starts at the newline that ends the header and takes the first word of each following
        // line, until an empty line or the end of the text. A header followed directly by an empty
        // line gives no rows.
        for (size_t at = r.out.find('\n'); at + 1 < r.out.size() && r.out[at + 1] != '\n';
             at = r.out.find('\n', at + 1))
            rows.push_back(r.out.substr(at + 1, r.out.find(' ', at + 1) - at - 1));
        EXPECT_EQ(rows, c.rows) << c.args[1] << r.out;
    }
}

// The machine-group level: the groups of the answer, then OTHERS from the
// "others" query, which only the table of the whole cluster sends.
TEST_F(CvstatusOptionsTest, MachineGroupLevel) {
    const std::string header = "GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n";
    const std::string blue = "blue                           0/0      0      0           0/0      0      1     \n";
    // The kit gives its three machines to every machine query, whatever the query asks for. The
    // count is therefore 3 and includes n1, although blue lists that machine as its own.
    const std::string others = "OTHERS                         0/3      0      0           3/3      0      3     \n";
    const struct {
        std::vector<const char*> groups;
        std::vector<std::string> args;
        std::string out;
        // Naming a group on the command line must save the extra query, which the output alone
        // would not prove.
        size_t others_queries;
    } cases[] = {
        {{"blue"}, {"-L", "machine_group"}, header + blue + others, 1},
        {{}, {"-L", "machine_group"}, header + others, 1},
        {{"blue"}, {"-L", "machine_group", "blue"}, header + blue, 0},
        {{}, {"-L", "machine_group", "blue"}, "cvstatus: There is currently no machine group status to report.\n", 0},
    };
    for (const auto& c : cases) {
        // The answer has to be registered before the program runs, and each case replaces the
        // groups of the one before.
        answerGroups(c.groups);
        const size_t before = received(QueryMachinesCmd);
        const Outcome r = cvstatus(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out) << c.args.size();
        EXPECT_EQ(received(QueryMachinesCmd) - before, c.others_queries);
    }
    // The long listing: a block per group, no others query.
    answerGroups({"blue", "red"});
    const size_t before = received(QueryMachinesCmd);
    const Outcome l = cvstatus({"-L", "machine_group", "-l"});
    EXPECT_EQ(received(QueryMachinesCmd), before);
    const std::string bar(79, '=');
    // The blocks follow the order of the answer: blue has to stand at the very start, while red is
    // only looked for somewhere after it.
    ASSERT_EQ(l.out.find(bar + "\nName                = blue\nMachine List        = n1 \n"), 0u) << l.out;
    EXPECT_NE(l.out.find(bar + "\nName                = red\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("State               = Idle(1) \n"), std::string::npos) << l.out;
}

// The two topology levels count the answer's machines.
TEST_F(CvstatusOptionsTest, TopologyLevels) {
    // Only n1 and n2 are counted, one per supernode, since n0 has -1. The rows come in supernode
    // order although n2 was answered first.
    Outcome r = cvstatus({"-L", "super"});
    EXPECT_EQ(r.out,
              "Supernode            NMachs\tIdle  \n"
              "supernode_001        1     \t1     \n"
              "supernode_002        1     \t1     \n");
    // No machine was given a place in these larger units, so the three headers follow one another
    // without any rows.
    r = cvstatus({"-L", "across_super"});
    EXPECT_EQ(r.out,
              "SuperSegment         NMachs\tIdle  \nShuffleExSegment     NMachs\tIdle  \n"
              "Sector               NMachs\tIdle  \n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
