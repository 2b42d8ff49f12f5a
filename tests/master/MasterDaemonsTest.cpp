// Corv_master with our own daemons, with a stand-in central manager that
// receives its notice, re-executing itself on a recycle, and listing the
// versions of what is installed.
#include "master/MasterFixture.h"

#include <pthread.h>

#include "fwork/AllCommands.h"
#include "config/Machine.h"
#include "Master.h"
#include "PeerKit.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "thread/Thread.h"
#include "support/Bounds.h"
#include "support/ExecPlan.h"
#include "support/ForkAlone.h"

namespace {

class MasterDaemons : public MasterProgram {
protected:
    void TearDown() override {
        MasterProgram::TearDown();
        Machine::clear_machine_table();  // a peer kit puts this host in it
    }

    std::string build() { return program.substr(0, program.rfind("/master/")); }

    // The central manager, schedd, startd and starter of this build.
    void useOurDaemons() {
        settings["NEGOTIATOR"] = build() + "/cm/Corv_negotiator";
        settings["NEGOTIATOR_LOG"] = "NegotiatorLog";
        settings["SCHEDD"] = build() + "/peers/schedd/Corv_schedd";
        settings["SCHEDD_LOG"] = "ScheddLog";
        settings["STARTD"] = build() + "/peers/startd/Corv_startd";
        settings["STARTD_LOG"] = "StartdLog";
        settings["STARTER"] = build() + "/peers/starter/Corv_starter";
        settings["STARTER_LOG"] = "StarterLog";
        settings["SCHEDULER_TYPE"] = "HOLD_AND_DEFER";
        // The master logs each SIGHUP it sends under this category.
        settings["DEBUGFLAGS"] = "D_CM";
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (munge && *munge) settings["MUNGE_SOCKET"] = munge;
        writeFile(dir + "/Corv_admin", "machine @local {\n}\n");
        settings["ADMIN_FILE"] = dir + "/Corv_admin";
    }

    // The pids the master logged for the daemon `name`, in order.
    std::vector<int> loggedPids(const std::string& name) {
        std::vector<int> v;
        const std::string needle = name + " started, pid = ";
        const std::string log = masterLog();
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            v.push_back(std::atoi(log.c_str() + at + needle.size()));
        return v;
    }

    static std::string cmdline(int pid) {
        std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& c : text)
            if (c == '\0') c = ' ';
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

    // A field of /proc/PID/status as a bit set ("SigBlk", "ShdPnd", ...).
    static unsigned long long statusMask(int pid, const std::string& field) {
        std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, field.size() + 1, field + ":") == 0)
                return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
        return 0;
    }
    static int ppidOf(int pid) {
        std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 5, "PPid:") == 0) return std::atoi(line.c_str() + 5);
        return -1;
    }
    // The daemon handles its signals on its signal thread: they are blocked
    // on its first thread from its start.
    static bool handlesSignals(int pid) { return (statusMask(pid, "SigBlk") & (1ull << (SIGHUP - 1))) != 0; }
    static bool sighupPending(int pid) {
        const unsigned long long bit = 1ull << (SIGHUP - 1);
        return ((statusMask(pid, "ShdPnd") | statusMask(pid, "SigPnd")) & bit) != 0;
    }

    // Runs a master in a child of this process, in the foreground; once its
    // three daemons have recorded their starts, `then` runs on a thread of
    // the master's, with every signal blocked as on the master's threads.
    // Answers the child's pid.
    pid_t inProcessMaster(const std::function<void(Master*)>& then, std::function<bool()> ready = {}) {
        if (!ready) ready = [this] { return started("cm", 1) && started("schedd", 1) && started("startd", 1); };
        writeConfig();
        const pid_t child = test_support::forkAlone();
        if (child != 0) return child;
        setenv("CORV_CONFIG", (dir + "/Corv_config").c_str(), 1);
        Master::background = 0;
        Master* m = new Master(1);
        std::thread([m, then, ready] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            eventually(ready);
            then(m);
        }).detach();
        char* argv[] = {const_cast<char*>("Corv_master"), const_cast<char*>("-f"), nullptr};
        m->main(2, argv);
        _exit(0);
    }
};

const char* const kOurDaemons[] = {"Corv_negotiator", "Corv_schedd", "Corv_startd"};

TEST_F(MasterDaemons, SupervisesOurDaemonsThroughKillsHangupAndShutdown) {
    useOurDaemons();
    const Launch r = launch({});
    ASSERT_EQ(r.status, 0) << r.err << masterLog();
    ASSERT_TRUE(eventually([&] {
        for (const char* name : kOurDaemons)
            if (loggedPids(name).empty()) return false;
        return true;
    })) << masterLog();
    master_pid = ppidOf(loggedPids("Corv_negotiator")[0]);
    ASSERT_GT(master_pid, 1);

    // The argument vectors the master starts them with.
    const std::string comm = dir + "/comm";
    for (const char* name : kOurDaemons) {
        const int pid = loggedPids(name)[0];
        // The master logs the start right after the fork: the daemon may
        // still be in its exec, where its argument vector reads empty.
        const std::string expected = std::string(name) + " -f -c " + comm;
        EXPECT_TRUE(eventually([&] { return cmdline(pid) == expected; })) << name << ": " << cmdline(pid);
        ASSERT_TRUE(eventually([&] { return handlesSignals(pid); })) << name << readFile(dir + "/log/" + name);
    }

    // SIGKILL: each comes back with a new pid, and no obituary is mailed.
    for (const char* name : kOurDaemons) {
        const int old_pid = loggedPids(name)[0];
        ASSERT_EQ(kill(old_pid, SIGKILL), 0) << name;
        ASSERT_TRUE(eventually([&] { return loggedPids(name).size() == 2; })) << name << masterLog();
        const int new_pid = loggedPids(name)[1];
        EXPECT_NE(new_pid, old_pid) << name;
        ASSERT_TRUE(eventually([&] { return handlesSignals(new_pid); })) << name << masterLog();
    }
    EXPECT_EQ(mail(), "");

    // SIGHUP reaches every daemon, which takes it and runs on.
    ASSERT_EQ(kill(master_pid, SIGHUP), 0);
    for (const char* name : kOurDaemons) {
        const int pid = loggedPids(name)[1];
        const std::string sent = std::string("Sending SIGHUP to ") + name + ", pid = " + std::to_string(pid) + "\n";
        ASSERT_TRUE(eventually([&] { return masterLog().find(sent) != std::string::npos; })) << masterLog();
        EXPECT_TRUE(eventually([&] { return !sighupPending(pid); })) << name;
        EXPECT_TRUE(alive(pid)) << name;
    }

    // SIGTERM ends every daemon, then the master with status 0.
    std::vector<int> last;
    for (const char* name : kOurDaemons) last.push_back(loggedPids(name).back());
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0) << masterLog();
    for (int pid : last) EXPECT_FALSE(alive(pid)) << pid;
    const std::string log = masterLog();
    for (const char* name : kOurDaemons) {
        EXPECT_NE(log.find(std::string("Leaving ") + name), std::string::npos) << name;
        EXPECT_EQ(loggedPids(name).size(), 2u) << name << log;
    }
    // The three kills were the only deaths.
    EXPECT_EQ(countOf(log, "attempting to restart"), 3) << log;
}

// Neither a startd nor a schedd runs here: every reading of the
// configuration tells the central manager so, with two zero ints.
TEST_F(MasterDaemons, TellsTheCentralManagerWhenNeitherStartdNorScheddRunsHere) {
    writeFile(dir + "/Corv_admin", "machine @local {\n    SCHEDD_RUNS_HERE = false\n    STARTD_RUNS_HERE = false\n}\n");
    settings["ADMIN_FILE"] = dir + "/Corv_admin";
    settings["DEBUGFLAGS"] = "D_CM";
    PeerKit cm(CV_XactCM);
    ASSERT_EQ(cm.listenUnix(dir + "/comm/Corv_negotiator_stream"), 0);
    const Launch r = launch({});
    ASSERT_EQ(r.status, 0) << r.err << masterLog();
    ASSERT_TRUE(eventually([&] { return started("cm", 1); })) << masterLog();
    EXPECT_FALSE(started("schedd", 1) || started("startd", 1));
    std::istringstream in(startLines("cm")[0]);
    int pid = 0;
    in >> pid >> master_pid;

    auto notice = cm.waitFor(SendDaemonsRunsHereCmd, test_support::scaledMs(30000));
    ASSERT_NE(notice, nullptr) << masterLog();
    EXPECT_EQ(notice->payload.bytes, std::vector<unsigned char>(8, 0));
    EXPECT_NE(masterLog().find("Startd and Schedd are both configured to FALSE, updating Central Manager. \n"),
              std::string::npos);

    // A reconfiguration reads the configuration again, and tells it again.
    ASSERT_EQ(kill(master_pid, SIGHUP), 0);
    notice = cm.waitFor(SendDaemonsRunsHereCmd, test_support::scaledMs(30000));
    ASSERT_NE(notice, nullptr) << masterLog();
    EXPECT_EQ(notice->payload.bytes, std::vector<unsigned char>(8, 0));
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0);
    int count = 0;
    for (const auto& t : cm.received()) count += t->code == SendDaemonsRunsHereCmd;
    EXPECT_EQ(count, 2);
}

// The recycle, run in a master of this process (the control relay that
// orders it is not in this build): the daemons end, the master's program
// is executed again with -r, binds its ports again and starts the daemons,
// none of which holds a socket of the master's.
TEST_F(MasterDaemons, ARecycledMasterBindsAgainAndNoDaemonInheritsItsSockets) {
    // Once every daemon has recorded its start, the master is recycled.
    const pid_t first = inProcessMaster([](Master* m) { m->restart_master(); });
    ASSERT_GT(first, 0);
    // The first image ends once the recycled master has released it.
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(first, &status, WNOHANG) == first; })) << masterLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << masterLog();
    ASSERT_TRUE(eventually([&] { return started("cm", 2) && started("schedd", 2) && started("startd", 2); }))
        << masterLog();
    master_pid = adoptedMaster();
    ASSERT_GT(master_pid, 1);
    std::istringstream in(startLines("cm")[1]);
    int pid = 0, parent = 0;
    in >> pid >> parent;
    EXPECT_EQ(parent, master_pid);
    EXPECT_FALSE(alive(pids("cm")[0]));
    const std::string log = masterLog();
    EXPECT_NE(log.find("Recycling the master: " + program + " -r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not be opened"), std::string::npos) << log;
    for (const char* kind : {"cm", "schedd", "startd"}) {
        const std::string fds = readFile(dir + "/" + kind + ".fds");
        EXPECT_FALSE(fds.empty()) << kind;
        EXPECT_EQ(fds.find("socket:"), std::string::npos) << kind << fds;
    }
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0) << masterLog();
}

TEST_F(MasterDaemons, VersionListings) {
    mkdir((dir + "/bin").c_str(), 0755);
    for (const char* command : {"Corv_region_mgr", "cvq", "cvsubmit"})
        writeFile(dir + "/bin/" + command, std::string("#!/bin/sh\necho \"") + command + " version $*\"\n", 0755);
    settings["BIN_DIRECTORY"] = dir + "/bin";
    // Our schedd answers -v with its version line.
    settings["SCHEDD"] = build() + "/peers/schedd/Corv_schedd";

    Launch r = launch({"-V"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> order = {
        "***********************************************\n", "Corv_master      1.0.0", "Corv_region_mgr version -v\n",
        "Corv_schedd      1.0.0",                             "startd version -v\n",    "starter version -v\n",
        "cm version -v\n",                                    "cvq version -v\n",       "cvsubmit version -v\n"};
    size_t at = 0;
    for (const std::string& line : order) {
        const size_t found = r.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\nin\n" << r.out;
        if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(r.out.find("CentralManager = "), std::string::npos) << r.out;

    // -E needs the resource manager's commands, which this machine has not.
    r = launch({"-E"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("starter version -v\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cvq version"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(std::string(Master::resmgr_full_bin) + " does not exist; version option cannot complete.\n"),
              std::string::npos)
        << r.err;

    // -V without a BIN directory lists what it can and ends with status 1.
    settings["BIN_DIRECTORY"] = "";
    r = launch({"-V"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("cm version -v\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("BIN not specified in config file; version option cannot complete.\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(started("cm", 1) || started("schedd", 1) || started("startd", 1));
}

// A communication directory the daemons would refuse is mailed to the
// administrators, and the master ends with status 1 before any daemon runs.
TEST_F(MasterDaemons, CommunicationDirectoryProblemIsMailedAndEndsTheStart) {
    mkdir((dir + "/open").c_str(), 0777);
    chmod((dir + "/open").c_str(), 0777);
    writeFile(dir + "/plain", "a file\n");
    struct Case {
        std::string comm;
        const char* first_line;
    };
    const Case cases[] = {
        {dir + "/open", "cannot be used safely by the daemons"},
        {dir + "/plain/comm", "Access is not permitted for all users to the communication directory " },
    };
    for (const Case& c : cases) {
        unlink((dir + "/mail.txt").c_str());
        settings["COMM_DIRECTORY"] = c.comm;
        const Launch r = launch({});
        EXPECT_EQ(r.status, 1) << c.comm << r.err;
        const std::string m = mail();
        EXPECT_NE(m.find("Subject: Corvane Problem\n"), std::string::npos) << m;
        EXPECT_NE(m.find(c.first_line), std::string::npos) << m;
        EXPECT_NE(m.find(c.comm + " specified by the COMM configuration keyword"), std::string::npos) << m;
        EXPECT_NE(m.find("with this communication directory access problem.\n"), std::string::npos) << m;
        EXPECT_NE(m.find("The \"COMM\" keyword in the configuration file must be changed on "), std::string::npos) << m;
        EXPECT_NE(masterLog().find("Reporting communication directory access problem to administrators.\n"),
                  std::string::npos);
    }
    EXPECT_FALSE(started("cm", 1) || started("schedd", 1) || started("startd", 1));
}

// A transaction of a service the master does not have in this build is
// refused, and the first one of its code says the service is not available.
TEST_F(MasterDaemons, ServicesNotInThisBuildAreRefusedAndNamedOnce) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    settings["MUNGE_SOCKET"] = munge;
    writeFile(dir + "/Corv_admin", "machine @local {\n}\n");
    settings["ADMIN_FILE"] = dir + "/Corv_admin";
    startMaster();
    PeerKit peer(CV_XactCM);
    const int port = std::atoi(settings["MASTER_STREAM_PORT"].c_str());
    PeerAddress to = PeerAddress::tcp("127.0.0.1", port);
    to.receiver_kind = CV_XactMaster;
    const char* line = "Corv_master: hierarchical messages (HierarchicalMessage): not available in this build.\n";
    // The master closes a refused transaction's connection: each send
    // returns once the master is done with it.
    for (int i = 0; i < 2; ++i) {
        const PeerSendResult sent = peer.send(to, HierarchicalMessageCmd, {peer_int(1)}, true);
        EXPECT_TRUE(sent.sent) << sent.error;
        EXPECT_FALSE(sent.replied);
    }
    const PeerSendResult order = peer.send(to, HierarchicalMessageCmd, {peer_int(1)}, false);
    EXPECT_TRUE(order.sent) << order.error;
    ASSERT_TRUE(eventually([&] { return masterLog().find(line) != std::string::npos; })) << masterLog();
    EXPECT_EQ(countOf(masterLog(), line), 1) << masterLog();
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0);
}

// Our daemons take the options the master starts them with: -v prints the
// version line, -c names the communication directory; anything else stops
// the start.
TEST_F(MasterDaemons, OurDaemonsTakeTheMastersOptions) {
    useOurDaemons();
    writeConfig();
    auto run = [&](const std::string& path, const std::vector<std::string>& args, pid_t* started = nullptr) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ExecPlan plan(path, argv);
        plan.setenv("CORV_CONFIG", dir + "/Corv_config");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            plan.exec(98);
        }
        close(out[1]);
        Launch r;
        if (started) {
            *started = pid;
            close(out[0]);
            return r;
        }
        r.out = drain(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    };
    for (const char* keyword : {"NEGOTIATOR", "SCHEDD", "STARTD"}) {
        const std::string path = settings[keyword];
        const std::string name = path.substr(path.rfind('/') + 1);
        Launch r = run(path, {"-f", "-c", dir + "/comm", "-v"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out.find(name + std::string(16 - name.size(), ' ') + " 1.0.0  "), 0u) << r.out;
        r = run(path, {"-f", "-x"});
        EXPECT_EQ(r.status, 1) << name;
    }
    // The central manager listens in the communication directory -c names.
    mkdir((dir + "/other").c_str(), 0755);
    pid_t cm = -1;
    run(settings["NEGOTIATOR"], {"-f", "-c", dir + "/other"}, &cm);
    ASSERT_GT(cm, 0);
    struct stat st;
    EXPECT_TRUE(eventually([&] {
        return stat((dir + "/other/Corv_negotiator_stream").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << readFile(dir + "/log/NegotiatorLog");
    kill(cm, SIGTERM);
    int status = 0;
    EXPECT_TRUE(eventually([&] { return waitpid(cm, &status, WNOHANG) == cm; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A failover takes one manager over or gives it up: a stop ends it and
// empties its slot (a second stop returns at once), a start starts one
// process, and a start while it runs tells it to reread its configuration.
TEST_F(MasterDaemons, OneManagerStartsAndStopsAtATime) {
    const pid_t child = inProcessMaster([this](Master* m) {
        const int cm = m->daemonPid(Master::CM);
        m->stopCentralManager();
        const bool stopped = m->daemonPid(Master::CM) == -1 && kill(cm, 0) != 0;
        m->stopCentralManager();
        m->startCentralManager();
        const bool restarted = eventually([&] { return started("cm", 2); });
        m->startCentralManager();
        const bool told = eventually([&] { return readFile(dir + "/cm.hups").size() > 0; });
        m->exit(stopped && restarted && told ? 0 : 7);
    });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) << masterLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << masterLog();
    EXPECT_EQ(pids("cm").size(), 2u);
    EXPECT_EQ(pids("schedd").size(), 1u);
    for (const char* kind : {"cm", "schedd", "startd"}) EXPECT_FALSE(alive(pids(kind).back())) << kind;
}

// A reconfiguration brings the daemons in line with the configuration: a
// daemon turned off ends and is not restarted, the others reread theirs,
// and one turned on again starts with a new pid.
TEST_F(MasterDaemons, ReconfigurationStopsAndStartsTheDaemonsTurnedOffAndOn) {
    auto admin = [&](bool schedd) {
        writeFile(dir + "/Corv_admin",
                  std::string("machine @local {\n    SCHEDD_RUNS_HERE = ") + (schedd ? "true" : "false") + "\n}\n");
    };
    admin(true);
    settings["ADMIN_FILE"] = dir + "/Corv_admin";
    startMaster();
    const int schedd = pids("schedd")[0];

    admin(false);
    ASSERT_EQ(kill(master_pid, SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return !alive(schedd); })) << masterLog();
    ASSERT_TRUE(eventually([&] {
        return readFile(dir + "/cm.hups").size() > 0 && readFile(dir + "/startd.hups").size() > 0;
    })) << masterLog();
    EXPECT_EQ(readFile(dir + "/schedd.hups"), "");
    EXPECT_EQ(pids("schedd").size(), 1u);

    admin(true);
    ASSERT_EQ(kill(master_pid, SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return started("schedd", 2); })) << masterLog();
    EXPECT_NE(pids("schedd")[1], schedd);
    EXPECT_EQ(pids("cm").size(), 1u);
    EXPECT_EQ(pids("startd").size(), 1u);
    // The schedd's end was the master's own doing: no obituary.
    EXPECT_EQ(mail(), "");
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0);
}

}  // namespace

namespace {

// A supervision thread that cannot start ends the master with status 1 once
// the locks of the start are given up, whether a failover takes a manager
// over or the daemons are brought in line with the configuration. Thread
// starts fail because the stack every thread asks for cannot be mapped.
TEST_F(MasterDaemons, ASupervisionThreadThatCannotStartEndsTheMasterWithStatusOne) {
    struct Case {
        const char* what;
        void (*start)(Master*);
    };
    const Case cases[] = {
        {"a manager taken over", [](Master* m) { m->startCentralManager(); }},
        {"the daemons moved", [](Master* m) { m->moveDaemons(); }},
    };
    for (const Case& c : cases) {
        unlink((dir + "/cm.starts").c_str());
        unlink((dir + "/schedd.starts").c_str());
        unlink((dir + "/startd.starts").c_str());
        const pid_t child = inProcessMaster([start = c.start](Master* m) {
            m->stopCentralManager();
            Thread::default_attrs.stack_size = size_t{1} << 50;
            start(m);
            // Not reached when the failed start ends the master.
            m->exit(7);
        });
        ASSERT_GT(child, 0);
        int status = 0;
        const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 90);
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << c.what << ": the master hangs\n" << masterLog();
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << c.what << ": status " << status << "\n"
            << masterLog();
        EXPECT_NE(masterLog().find("Cannot start new Corv_negotiator thread."), std::string::npos) << c.what;
        for (const char* kind : {"cm", "schedd", "startd"})
            for (int pid : pids(kind)) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << c.what << " " << kind;
    }
}

// A SIGTERM that reaches the central manager at any point of its start,
// from the moment the master's spawn of it returns, ends it in order with
// status 0, never by the signal's default action. Each one ended is
// restarted by its supervision thread, which logs how it ended.
TEST_F(MasterDaemons, TheCentralManagerEndsWithStatusZeroOnSigtermAtAnyPointOfItsStart) {
    settings["NEGOTIATOR"] = build() + "/cm/Corv_negotiator";
    settings["NEGOTIATOR_LOG"] = "NegotiatorLog";
    settings["SCHEDULER_TYPE"] = "HOLD_AND_DEFER";
    settings["RESTARTS_PER_HOUR"] = "60";
    writeFile(dir + "/Corv_admin", "machine @local {\n}\n");
    settings["ADMIN_FILE"] = dir + "/Corv_admin";
    static const int kDelaysMs[] = {0, 0, 0, 1, 2, 5, 10, 20, 50, 100, 200, 500};
    const pid_t child = inProcessMaster(
        [this](Master* m) {
            int last = 0;
            for (int delay : kDelaysMs) {
                // The next start: the first one, or the restart of the one
                // ended before.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                int pid = m->daemonPid(Master::CM);
                while ((pid <= 0 || pid == last) && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    pid = m->daemonPid(Master::CM);
                }
                if (pid <= 0 || pid == last) m->exit(7);
                last = pid;
                if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                kill(pid, SIGTERM);
            }
            // Every end is logged before the master stops the last restart.
            eventually([&] { return countOf(masterLog(), "attempting to restart") >= int(std::size(kDelaysMs)); },
                       120);
            m->exit(0);
        },
        [this] { return started("schedd", 1) && started("startd", 1); });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 300)) << masterLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << masterLog();
    const std::string log = masterLog();
    const std::string host = official_hostname().data();
    EXPECT_EQ(countOf(log, "\"Corv_negotiator\" on \"" + host + "\" died due to signal"), 0) << log;
    EXPECT_EQ(countOf(log, "\"Corv_negotiator (configured as " + settings["NEGOTIATOR"] + ")\" on \"" + host +
                               "\" exited with status 0, attempting to restart."),
              static_cast<int>(std::size(kDelaysMs)))
        << log;
}

}  // namespace

namespace {

// The central manager of this machine says it came up: its master names it
// to the local startd and schedd, each with one string, and queues the same
// notice to the master of the other machine of the configuration (which
// this one-host test does not run: the log shows it).
TEST_F(MasterDaemons, TheLocalCentralManagersNoticeReachesTheLocalDaemonsAndGoesToTheOtherMasters) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    settings["MUNGE_SOCKET"] = munge;
    settings["DEBUGFLAGS"] = "D_CM";
    writeFile(dir + "/hosts", "127.0.0.2 corvother\n");
    settings["HOSTS_FILE"] = dir + "/hosts";
    writeFile(dir + "/Corv_admin", "machine @local {\n}\nmachine corvother {\n}\n");
    settings["ADMIN_FILE"] = dir + "/Corv_admin";
    const int master_port = std::atoi(settings["MASTER_STREAM_PORT"].c_str());
    PeerKit schedd(CV_XactSchedd), startd(CV_XactStartd);
    ASSERT_EQ(schedd.listenUnix(dir + "/comm/Corv_schedd_stream"), 0);
    ASSERT_EQ(startd.listenUnix(dir + "/comm/Corv_startd_stream"), 0);
    startMaster();

    PeerKit cm(CV_XactCM);
    PeerAddress to = PeerAddress::tcp("127.0.0.1", master_port);
    to.receiver_kind = CV_XactMaster;
    const PeerSendResult sent = cm.send(to, CMnotifyCmd, {}, false);
    ASSERT_TRUE(sent.sent) << sent.error;
    const std::string host = official_hostname().data();
    for (PeerKit* kit : {&schedd, &startd}) {
        const auto notice = kit->waitFor(CMnotifyCmd, 30000);
        ASSERT_NE(notice, nullptr) << masterLog();
        const std::string text(notice->payload.bytes.begin(), notice->payload.bytes.end());
        // One XDR string: the length, then the name.
        ASSERT_GE(notice->payload.bytes.size(), 4u + host.size());
        EXPECT_EQ(text.substr(4, host.size()), host);
    }
    ASSERT_TRUE(eventually([&] {
        return masterLog().find("Notifying corvother, that central manager is " + host + "\n") != std::string::npos;
    })) << masterLog();
    const std::string log = masterLog();
    EXPECT_EQ(log.find("Notifying " + host + ", that central manager"), std::string::npos) << log;
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0);
}

}  // namespace

namespace {

// The active resource manager's master asks its resource manager for the
// active schedds at once after its start and hands the public ones to any
// program that asks for its schedd list; a host the master does not know is
// left out, and a schedd not marked public is not handed out.
TEST_F(MasterDaemons, TheActiveResourceManagersMasterHandsOutThePublicActiveSchedds) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    settings["MUNGE_SOCKET"] = munge;
    settings["DEBUGFLAGS"] = "D_CM";
    const std::string host = official_hostname().data();
    writeFile(dir + "/hosts", "127.0.0.2 corvother\n");
    settings["HOSTS_FILE"] = dir + "/hosts";
    writeFile(dir + "/Corv_admin", "machine @local {\n  public_schedd = true\n}\nmachine corvother {\n}\n");
    settings["ADMIN_FILE"] = dir + "/Corv_admin";
    settings["RESOURCE_MANAGER_LIST"] = host;
    settings["RESOURCE_MGR"] = build() + "/tests/corv_standin_manager";
    settings["RESOURCE_MGR_LOG"] = "resd.log";
    PeerKit resd(CV_XactResd);
    ASSERT_EQ(resd.listenUnix(dir + "/comm/Corv_resource_mgr_stream"), 0);
    resd.onCode(GetActiveScheddsCmd,
                PeerReply::withRecords({{peer_string("corvother"), peer_string("nowhere.invalid"),
                                         peer_string(host), peer_int(0)}}));
    startMaster();
    ASSERT_NE(resd.waitFor(GetActiveScheddsCmd, test_support::scaledMs(30000)), nullptr) << masterLog();
    ASSERT_TRUE(eventually([&] {
        return masterLog().find("Received 2 active schedds from central manager.") != std::string::npos;
    })) << masterLog();

    PeerKit requester(CV_XactCommand);
    PeerAddress to = PeerAddress::tcp("127.0.0.1", std::atoi(settings["MASTER_STREAM_PORT"].c_str()));
    to.receiver_kind = CV_XactMaster;
    for (int i = 0; i < 2; ++i) {
        const PeerSendResult answer = requester.send(to, GetScheddListTx, {});
        ASSERT_TRUE(answer.replied) << answer.error << masterLog();
        const std::string text(answer.reply.bytes.begin(), answer.reply.bytes.end());
        EXPECT_NE(text.find(host), std::string::npos) << answer.reply.describe();
        EXPECT_EQ(text.find("corvother"), std::string::npos) << answer.reply.describe();
    }
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0);
}

}  // namespace

namespace {

// The resource manager of this machine (the stand-in the master starts)
// says it came up: its master names
// it to the local startd and schedd (193, one string) and to the master of
// the resource manager listed after it; without regions nobody else is told
// here (every other machine is a resource manager).
TEST_F(MasterDaemons, TheLocalResourceManagersNoticeReachesTheLocalDaemonsAndTheAlternates) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    settings["MUNGE_SOCKET"] = munge;
    settings["DEBUGFLAGS"] = "D_CM";
    const std::string host = official_hostname().data();
    writeFile(dir + "/hosts", "127.0.0.2 corvother\n");
    settings["HOSTS_FILE"] = dir + "/hosts";
    writeFile(dir + "/Corv_admin", "machine @local {\n}\nmachine corvother {\n}\n");
    settings["ADMIN_FILE"] = dir + "/Corv_admin";
    settings["RESOURCE_MANAGER_LIST"] = host + " corvother";
    settings["RESOURCE_MGR"] = build() + "/tests/corv_standin_manager";
    settings["RESOURCE_MGR_LOG"] = "resd.log";
    PeerKit schedd(CV_XactSchedd), startd(CV_XactStartd);
    ASSERT_EQ(schedd.listenUnix(dir + "/comm/Corv_schedd_stream"), 0);
    ASSERT_EQ(startd.listenUnix(dir + "/comm/Corv_startd_stream"), 0);
    // The master starts the stand-in resource manager, which says it is up.
    startMaster();
    for (PeerKit* kit : {&schedd, &startd}) {
        const auto notice = kit->waitFor(RESDnotifyCmd, test_support::scaledMs(30000));
        ASSERT_NE(notice, nullptr) << masterLog();
        const std::string text(notice->payload.bytes.begin(), notice->payload.bytes.end());
        ASSERT_GE(notice->payload.bytes.size(), 4u + host.size());
        EXPECT_EQ(text.substr(4, host.size()), host);
    }
    ASSERT_TRUE(eventually([&] { return masterLog().find("sendRESDnotifications end") != std::string::npos; }))
        << masterLog();
    const std::string log = masterLog();
    EXPECT_EQ(countOf(log, " Notifying corvother, resource manager is " + host + "\n"), 1) << log;
    EXPECT_EQ(countOf(log, "Notifying " + host + ", that resource manager"), 0) << log;
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0);
}

}  // namespace
