// Corv_master as a process: a private configuration on free ports, small
// daemon scripts in place of the schedd and startd (and of the central
// manager where the test needs to kill it at will), a recording mail program.
#include "master/MasterFixture.h"

#include <pwd.h>

namespace {

TEST_F(MasterProgram, UsageAndVersionTextsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* stream_text;
        bool on_stdout;
    };
    const Case cases[] = {
        {{"-x"}, 1, "Usage: Corv_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", false},
        {{"-f", "foo"}, 1, "Usage: Corv_master", false},
        // -C needs its word; as the last option it is a usage error.
        {{"-f", "-C"}, 1, "Usage: Corv_master", false},
        {{"-f", "-n", "-t", "-q", "-d", "-n"}, 1, "Usage: Corv_master", false},
        {{"-f", "-v"}, 0, "Corv_master      ", true},
        {{"-q", "-v"}, 0, "Corv_master      ", true},
    };
    for (const Case& c : cases) {
        const Launch r = launch(c.args);
        std::string shown;
        for (auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << r.err;
        EXPECT_NE((c.on_stdout ? r.out : r.err).find(c.stream_text), std::string::npos) << shown << r.out << r.err;
    }
    EXPECT_FALSE(started("cm", 1));
}

TEST_F(MasterProgram, RefusesToStartWithoutRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    const Launch r = launch({"-f"}, 65534);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The Corv_master binary must be owned by root and have its set-user-id bit set."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("owner must be root, and set-user-id bit set. Exiting."), std::string::npos) << r.err;
    EXPECT_FALSE(started("cm", 1));
}

TEST_F(MasterProgram, BusyPortListsTheDaemonAndStartsNothing) {
    int fd = -1;
    const int port = boundSocket(fd);
    ASSERT_EQ(listen(fd, 1), 0);
    settings["SCHEDD_STREAM_PORT"] = std::to_string(port);
    const Launch r = launch({});
    close(fd);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Corvane daemons are already running on this machine or the ports they require are "
                         "already in use.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\tCorv_schedd, port " + std::to_string(port) + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Corvane not started.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(started("cm", 1) || started("schedd", 1) || started("startd", 1));
}

// A recycled start (-r) runs no verification: the launcher is released at
// once, and a busy daemon port does not stop it.
TEST_F(MasterProgram, ARecycledStartSkipsTheVerification) {
    int fd = -1;
    const int port = boundSocket(fd);
    ASSERT_EQ(listen(fd, 1), 0);
    settings["SCHEDD_STREAM_PORT"] = std::to_string(port);
    const Launch r = launch({"-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Corvane not started."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("CentralManager = "), std::string::npos) << r.out;
    ASSERT_TRUE(eventually([&] { return started("cm", 1) && started("schedd", 1) && started("startd", 1); }))
        << masterLog();
    close(fd);
    std::istringstream in(startLines("cm")[0]);
    int pid = 0;
    in >> pid >> master_pid;
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0);
}

TEST_F(MasterProgram, DaemonThatCannotBeExecutedStopsTheStart) {
    writeFile(dir + "/schedd.sh", "not a program\n", 0644);
    const Launch r = launch({});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(masterLog().find("Corv_schedd=" + dir + "/schedd.sh: cannot execute."), std::string::npos)
        << masterLog();
    EXPECT_FALSE(started("cm", 1) || started("startd", 1));
}

TEST_F(MasterProgram, StartsDaemonsWithTheirArgumentsAndOnlyTheConfigurationInTheEnvironment) {
    settings["SCHEDD_COREDUMP_DIR"] = dir + "/core";
    startMaster();
    const std::string comm = dir + "/comm";
    EXPECT_NE(startLines("schedd")[0].find(" -f -c " + comm + " -C " + dir + "/core"), std::string::npos)
        << startLines("schedd")[0];
    EXPECT_NE(startLines("startd")[0].find(" -f -c " + comm), std::string::npos) << startLines("startd")[0];
    const std::string env = readFile(dir + "/cm.env");
    EXPECT_NE(env.find("CORV_CONFIG=" + dir + "/Corv_config"), std::string::npos) << env;
    EXPECT_EQ(env.find("SECRET_OF_THE_TEST"), std::string::npos) << env;
}

// The site start-up file in the administrator's home runs as the
// administrator with the master's search path and the administrator's home,
// and nothing else of the master's environment.
TEST_F(MasterProgram, TheSiteStartUpFileRunsWithThePathAndTheAdministratorsHome) {
    const std::string admin = "corvcvrc";
    if (!getpwnam(admin.c_str()))
        (void)!system(("useradd -M -d /tmp/corv-cvrc-home -s /bin/sh " + admin + " >/dev/null 2>&1").c_str());
    const passwd* pw = getpwnam(admin.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    (void)!system(("rm -rf " + home).c_str());
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    const std::string file = home + "/.cvrc";
    writeFile(file, "#!/bin/sh\nprintf '%s|%s|%s' \"$PATH\" \"$HOME\" \"$SECRET_OF_THE_TEST\" > \"$HOME/ran\"\n", 0755);
    ASSERT_EQ(chown(file.c_str(), uid, gid), 0);
    settings["ADMINISTRATOR_LIST"] = admin;
    startMaster();
    ASSERT_TRUE(eventually([&] { return !readFile(home + "/ran").empty(); })) << masterLog();
    const char* path = getenv("PATH");
    EXPECT_EQ(readFile(home + "/ran"), std::string(path ? path : "") + "|" + home + "|");
    (void)!system(("rm -rf " + home).c_str());
}

TEST_F(MasterProgram, SupervisesRestartsMailsAndFollowsItsSignals) {
    // The startd's log is a link to a file the administrators must not get.
    writeFile(dir + "/secret", "do not mail me\n");
    settings["STARTD_LOG"] = dir + "/log/startd-link.log";
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (dir + "/log/startd-link.log").c_str()), 0);
    startMaster();

    // SIGKILL: a new pid and no obituary.
    const int cm1 = pids("cm")[0];
    kill(cm1, SIGKILL);
    ASSERT_TRUE(eventually([&] { return started("cm", 2); })) << masterLog();
    EXPECT_NE(pids("cm")[1], cm1);
    EXPECT_EQ(mail(), "");

    // The first SIGABRT of the schedd mails its obituary with the last lines of its log.
    kill(pids("schedd")[0], SIGABRT);
    ASSERT_TRUE(eventually([&] { return started("schedd", 2) && mail().find("=== END") != std::string::npos; }))
        << masterLog();
    std::string m = mail();
    EXPECT_NE(m.find("ARGS: -t"), std::string::npos) << m;
    EXPECT_NE(m.find("To: root \n"), std::string::npos) << m;
    EXPECT_NE(m.find("\"Corv_schedd\" on \""), std::string::npos) << m;
    EXPECT_NE(m.find("died due to signal 6\n"), std::string::npos) << m;
    EXPECT_NE(m.find("***** The last 5 lines of the \"Corv_schedd\" logfile follow: *****\n\n"
                     "schedd log line 26\nschedd log line 27\nschedd log line 28\nschedd log line 29\n"
                     "schedd log line 30\n\n ***** End of the last 5 lines of the \"Corv_schedd\" logfile *****"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.find("schedd log line 25"), std::string::npos) << m;

    // A second death before the restart timer's tick gets no obituary.
    kill(pids("schedd")[1], SIGABRT);
    ASSERT_TRUE(eventually([&] { return started("schedd", 3); })) << masterLog();
    EXPECT_EQ(countOf(mail(), "=== END"), 1);

    // A log that is a symbolic link is not read.
    kill(pids("startd")[0], SIGABRT);
    ASSERT_TRUE(eventually([&] { return started("startd", 2) && countOf(mail(), "=== END") == 2; }))
        << masterLog();
    EXPECT_EQ(mail().find("do not mail me"), std::string::npos) << mail();
    EXPECT_NE(mail().find("Can't open " + dir + "/log/startd-link.log"), std::string::npos) << mail();

    // SIGHUP: every daemon is told to reread its configuration.
    kill(master_pid, SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return readFile(dir + "/cm.hups").size() > 0 && readFile(dir + "/schedd.hups").size() > 0 &&
               readFile(dir + "/startd.hups").size() > 0;
    })) << masterLog();
    EXPECT_NE(masterLog().find("Received SIGHUP. Rereading configuration files...\n"), std::string::npos);

    // SIGINT: every daemon ends and comes back with a new pid.
    const auto before = std::map<std::string, int>{
        {"cm", pids("cm").back()}, {"schedd", pids("schedd").back()}, {"startd", pids("startd").back()}};
    kill(master_pid, SIGINT);
    ASSERT_TRUE(eventually([&] {
        for (auto& [kind, pid] : before)
            if (pids(kind).back() == pid || alive(pid)) return false;
        return true;
    })) << masterLog();
    EXPECT_TRUE(alive(master_pid));

    // SIGUSR2 goes straight to the daemons.
    kill(master_pid, SIGUSR2);
    ASSERT_TRUE(eventually([&] {
        return readFile(dir + "/cm.usr2s").size() > 0 && readFile(dir + "/schedd.usr2s").size() > 0 &&
               readFile(dir + "/startd.usr2s").size() > 0;
    })) << masterLog();

    // SIGTERM: every daemon ends, then the master with status 0.
    const std::vector<int> last{pids("cm").back(), pids("schedd").back(), pids("startd").back()};
    kill(master_pid, SIGTERM);
    EXPECT_EQ(waitMaster(), 0);
    for (int pid : last) EXPECT_FALSE(alive(pid)) << pid;
    EXPECT_NE(masterLog().find("Received SIGTERM, shutting down master...\n"), std::string::npos);
}

TEST_F(MasterProgram, RestartLimitMailsAndTerminatesTheMachinesDaemons) {
    settings["RESTARTS_PER_HOUR"] = "3";
    writeFile(dir + "/schedd.exitcode", "3\n");
    const Launch r = launch({});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return started("cm", 1); }));
    std::istringstream in(startLines("cm")[0]);
    int pid = 0;
    in >> pid >> master_pid;
    EXPECT_EQ(waitMaster(), 0);
    // Four deaths: three restarts, then the limit.
    EXPECT_EQ(pids("schedd").size(), 4u);
    const std::string m = mail();
    EXPECT_EQ(countOf(m, "=== END"), 2) << m;
    EXPECT_NE(m.find("\"Corv_schedd (configured as " + dir + "/schedd.sh)\" on \""), std::string::npos) << m;
    EXPECT_NE(m.find("exited with status 3.\n"), std::string::npos) << m;
    EXPECT_NE(m.find("HELP!\n\nThe Corv_master Daemon on ["), std::string::npos) << m;
    EXPECT_NE(m.find("] has exceeded 3 restarts/hour for [Corv_schedd]\nCorvane will be terminated.\n"),
              std::string::npos)
        << m;
    const std::string log = masterLog();
    EXPECT_NE(log.find("Corv_schedd daemon exceeded Restarts_Per_Hour\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Corvane will be terminated.\n"), std::string::npos) << log;
    for (const char* kind : {"cm", "startd"}) EXPECT_FALSE(alive(pids(kind).back())) << kind;
}

// The warnings of the first reading reach the launcher and the log, each
// line once; every later reading logs them again.
TEST_F(MasterProgram, JobPolicyWarningsReachTheLauncherAtTheStartAndTheLogAtEachReading) {
    settings["JOB_LIMIT_POLICY"] = "0";
    settings["JOB_ACCT_Q_POLICY"] = "-5";
    const std::string limit = "WARNING: Value specified for JOB_LIMIT_POLICY (0) is invalid\n";
    const std::string accounting = "WARNING: Value specified for JOB_ACCT_Q_POLICY (-5) is invalid\n";
    const Launch r = launch({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(countOf(r.err, limit), 1) << r.err;
    EXPECT_EQ(countOf(r.err, accounting), 1) << r.err;
    ASSERT_TRUE(eventually([&] { return started("cm", 1) && started("schedd", 1) && started("startd", 1); }))
        << masterLog();
    std::istringstream in(startLines("cm")[0]);
    int pid = 0;
    in >> pid >> master_pid;
    EXPECT_EQ(countOf(masterLog(), limit), 1) << masterLog();
    EXPECT_EQ(countOf(masterLog(), accounting), 1) << masterLog();
    kill(master_pid, SIGHUP);
    ASSERT_TRUE(eventually([&] { return countOf(masterLog(), accounting) == 2; })) << masterLog();
    EXPECT_EQ(countOf(masterLog(), limit), 2) << masterLog();
}

TEST_F(MasterProgram, NoDaemonStartsWithN) {
    const Launch r = launch({"-n"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return masterLog().find("because the -n option was specified") != std::string::npos; }))
        << masterLog();
    EXPECT_FALSE(started("cm", 1));
    master_pid = adoptedMaster();
    ASSERT_GT(master_pid, 1);
    kill(master_pid, SIGTERM);
    EXPECT_EQ(waitMaster(), 0);
}

}  // namespace

namespace {

// The real central manager under the master: it is started with the master's
// argument vector, and its start-up notice reaches the master (over TCP, so
// with a MUNGE credential) and is recorded; SIGTERM ends both.
TEST_F(MasterProgram, SupervisesTheCentralManagerAndRecordsItsNotice) {
    const char* munge = getenv("CORV_MUNGE_SOCKET");
    if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
    const std::string negotiator = program.substr(0, program.rfind("/master/")) + "/cm/Corv_negotiator";
    settings["NEGOTIATOR"] = negotiator;
    settings["NEGOTIATOR_LOG"] = "NegotiatorLog";
    settings["MUNGE_SOCKET"] = munge;
    settings["SCHEDULER_TYPE"] = "HOLD_AND_DEFER";
    writeFile(dir + "/Corv_admin", "machine @local {\n    SCHEDD_RUNS_HERE = false\n    STARTD_RUNS_HERE = false\n}\n");
    settings["ADMIN_FILE"] = dir + "/Corv_admin";
    const Launch r = launch({});
    ASSERT_EQ(r.status, 0) << r.err << masterLog();
    ASSERT_TRUE(eventually([&] { return masterLog().find("CMnotify: the central manager on") != std::string::npos; }))
        << masterLog() << readFile(dir + "/log/NegotiatorLog");
    EXPECT_NE(masterLog().find("(this machine)"), std::string::npos) << masterLog();
    EXPECT_EQ(masterLog().find("CMnotify from"), std::string::npos) << masterLog();
    master_pid = adoptedMaster();
    ASSERT_GT(master_pid, 1);
    kill(master_pid, SIGTERM);
    EXPECT_EQ(waitMaster(), 0) << masterLog();
    EXPECT_NE(masterLog().find("Leaving Corv_negotiator"), std::string::npos) << masterLog();
}

}  // namespace

namespace {

// A daemon that ignores SIGTERM does not hold the shutdown for ever: after
// the grace time it is killed and the master ends.
TEST_F(MasterProgram, ADaemonThatIgnoresSigtermIsKilledAtShutdown) {
    writeFile(dir + "/schedd.ignoreterm", "");
    startMaster();
    const int schedd = pids("schedd")[0];
    kill(master_pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(master_pid, &status, WNOHANG) == master_pid; }, 90)) << masterLog();
    master_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(alive(schedd));
    EXPECT_NE(masterLog().find("Corv_schedd (pid " + std::to_string(schedd) + ") did not end after SIGTERM; sending "
                               "SIGKILL.\n"),
              std::string::npos)
        << masterLog();
}

}  // namespace

namespace {

// A configuration the master cannot run with ends the start with status 1,
// which the launching command sees, and no daemon is started. On a normal
// start the reason reaches the launcher's standard error as it stands, and
// the log; the log keeps the categories it was asked for, which standard
// error does not get. A recycled master (-r) tells its log only.
TEST_F(MasterProgram, FatalConfigurationReachesTheLauncher) {
    struct Case {
        const char* keyword;
        const char* value;
        const char* logged;
        bool recycled = false;
    };
    const Case cases[] = {
        {"MASTER", "/nonexistent/Corv_master", "MASTER=/nonexistent/Corv_master: cannot execute"},
        {"MASTER", "/nonexistent/Corv_master", "MASTER=/nonexistent/Corv_master: cannot execute", true},
        {"START_DAEMONS", "false", "START_DAEMONS flag was set to False.  Exiting.\n"},
        {"CENTRAL_MANAGER_LIST", "", "Cannot get name of Primary Central Manager. Cannot continue.\n"},
        // No machine stanza names this host.
        {"MACHINE_AUTHENTICATE", "true", "Corvane cannot continue; this host not in machine list\n"},
        {"SEC_ENABLEMENT", "PAXEL", "2512-047 Version 1.0.0 of Corvane for Linux does not support PAXEL security.\n"},
        {"DCE_ENABLEMENT", "true", "2512-047 Version 1.0.0 of Corvane for Linux does not support DCE security.\n"},
        {"DAEMON_USER", "no_such_corvane_user",
         "2512-712 Corvane daemons cannot be run while CorvUserid \"no_such_corvane_user\" is not in /etc/passwd"},
    };
    settings["DEBUGFLAGS"] = "D_CM";
    for (const Case& c : cases) {
        auto saved = settings;
        settings[c.keyword] = c.value;
        const Launch r = launch(c.recycled ? std::vector<std::string>{"-r"} : std::vector<std::string>{});
        const std::string shown = std::string(c.keyword) + (c.recycled ? " -r" : "");
        EXPECT_EQ(r.status, 1) << shown << r.err;
        EXPECT_NE(masterLog().find(c.logged), std::string::npos) << masterLog();
        EXPECT_EQ(r.err.find(c.logged) != std::string::npos, !c.recycled) << shown << r.err;
        EXPECT_EQ(r.err.find("CONFIG - Master::init_params - "), std::string::npos) << shown << r.err;
        EXPECT_EQ(r.out.find("CentralManager = "), std::string::npos) << r.out;
        settings = saved;
    }
    EXPECT_NE(masterLog().find("CONFIG - Master::init_params - "), std::string::npos) << masterLog();
    EXPECT_FALSE(started("cm", 1) || started("schedd", 1) || started("startd", 1));
}

}  // namespace

namespace {

// -c reads the configuration and says what is wrong with it, with the
// launcher's status; no daemon starts, whether the master stays in the
// foreground or detaches.
TEST_F(MasterProgram, ConfigurationCheckReportsTheErrorsAndItsStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string config_tail;   // appended to the written configuration
        int status;
        std::vector<std::string> errors;   // on standard error, in this order
    };
    const std::string config = dir + "/checked_config";
    const Case cases[] = {
        {"sound, foreground", {"-f", "-c"}, "", 0, {}},
        {"sound, detached after other options", {"-q", "-n", "-c"}, "", 0, {}},
        {"two faults",
         {"-c"},
         "RESTARTS_PER_HOUR = 3\nnot a keyword line\n",
         1,
         {config + ":", "RESTARTS_PER_HOUR is given twice", config + ":", "expected \"KEYWORD = value\"",
          "Corv_master: 2539-447 CvNetProcess: Unable to instantiate CvConfig object.\n"}},
        {"an included file that is not there",
         {"-f", "-c"},
         "ADMIN_FILE = " + dir + "/no_such_admin_file\n",
         1,
         {"no_such_admin_file", "Corv_master: 2539-447 CvNetProcess: Unable to instantiate CvConfig object.\n"}},
    };
    for (const Case& c : cases) {
        writeConfig();
        writeFile(config, readFile(dir + "/Corv_config") + c.config_tail);
        const Launch r = launchWithConfig(c.args, config);
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        size_t at = 0;
        for (const std::string& text : c.errors) {
            const size_t found = r.err.find(text, at);
            EXPECT_NE(found, std::string::npos) << c.what << ": " << text << "\nin\n" << r.err;
            if (found != std::string::npos) at = found + text.size();
        }
        if (c.errors.empty()) {
            EXPECT_EQ(r.err, "") << c.what;
        }
    }
    EXPECT_FALSE(started("cm", 1) || started("schedd", 1) || started("startd", 1));
    EXPECT_EQ(masterLog(), "");
}

}  // namespace

namespace {

// The mail program is told that a line of a lone "." is text: a fake one
// with the usual rule (without -i such a line ends the message) gets the
// whole obituary.
TEST_F(MasterProgram, AnObituaryWithALoneDotLineArrivesWhole) {
    writeFile(dir + "/mail.sh",
              "#!/bin/sh\ndot_ends=1\nfor a in \"$@\"; do [ \"$a\" = -i ] && dot_ends=0; done\n"
              "{ echo \"ARGS: $*\"; if [ $dot_ends = 1 ]; then sed '/^\\.$/,$d'; else cat; fi; echo '=== END'; } >> " +
                  dir + "/mail.txt\n",
              0755);
    startMaster();
    std::ofstream(dir + "/log/schedd.log", std::ios::app) << ".\nthe line after the dot\n";
    kill(pids("schedd")[0], SIGABRT);
    ASSERT_TRUE(eventually([&] { return mail().find("=== END") != std::string::npos; })) << masterLog();
    const std::string m = mail();
    EXPECT_NE(m.find("ARGS: -t -i\n"), std::string::npos) << m;
    EXPECT_NE(m.find("schedd log line 30\n.\nthe line after the dot\n\n ***** End of the last 5 lines of the "
                     "\"Corv_schedd\" logfile *****"),
              std::string::npos)
        << m;
}

// A mail program that never reads its message nor ends holds neither the
// dead daemon's restart nor a reconfiguration, and is killed after its
// bound (30 s).
TEST_F(MasterProgram, AMailProgramThatHangsHoldsNeitherTheRestartNorAReconfiguration) {
    writeFile(dir + "/mail.sh", "#!/bin/sh\necho $$ > " + dir + "/mail.pid\nexec sleep 1000\n", 0755);
    // A log far larger than a pipe holds, so that the writes would block.
    std::string big;
    for (int i = 0; i < 4000; ++i) big += "a long schedd log line to fill the pipe of the mail program " +
                                          std::to_string(i) + "\n";
    settings["OBITUARY_LOG_LENGTH"] = "4000";
    startMaster();
    std::ofstream(dir + "/log/schedd.log", std::ios::app) << big;
    kill(pids("schedd")[0], SIGABRT);
    ASSERT_TRUE(eventually([&] { return readFile(dir + "/mail.pid").size() > 0; })) << masterLog();
    const int mailer = std::atoi(readFile(dir + "/mail.pid").c_str());
    // The master gives the mail program up with one of these lines; a
    // restart or a reconfiguration held by it would come only after.
    const std::string gave_up = "(pid " + std::to_string(mailer) + ") did not";
    EXPECT_TRUE(eventually([&] { return started("schedd", 2); })) << masterLog();
    kill(master_pid, SIGHUP);
    EXPECT_TRUE(eventually([&] {
        return readFile(dir + "/cm.hups").size() > 0 && readFile(dir + "/startd.hups").size() > 0;
    })) << masterLog();
    EXPECT_EQ(masterLog().find(gave_up), std::string::npos) << "the checks waited for the mail program\n"
                                                           << masterLog();
    EXPECT_TRUE(alive(mailer));
    EXPECT_TRUE(eventually([&] { return !alive(mailer); }, 90)) << masterLog();
    EXPECT_TRUE(eventually([&] {
        return masterLog().find("did not end within 30 seconds; it is killed.\n") != std::string::npos;
    })) << masterLog();
    kill(master_pid, SIGTERM);
    EXPECT_EQ(waitMaster(), 0) << masterLog();
}

}  // namespace
