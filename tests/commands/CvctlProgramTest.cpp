// cvctl as a program: its command line, its checks before it sends, the
// requests the master's stand-in receives and the argument vectors of every
// program it runs, here and through the recording remote shell.
#include "commands/CvctlFixture.h"

#include <cstdio>

namespace {

using cvctl_test::CvctlProgram;
using cvctl_test::Outcome;
using cvctl_test::readAll;

// The parser's own complaints, an option it does not know or -h without a host name, print this
// one line, and -q does not silence it: "-q -x stop" still gives it.
const char* const kOneLineUsage = "cvctl: Usage: cvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
// Help and keyword mistakes print this longer text, whose first line equals kOneLineUsage. On a
// mistake -q drops it and keeps the error message, so "-q bogus" leaves one line and "-q" alone
// prints nothing.
const char* const kFullUsage =
    "cvctl: Usage: cvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
    "\t-H means \"display usage\"\n"
    "\t-v means \"display command version\"\n"
    "\t-q means \"display error messages only\"\n"
    "\t-g means \"send command to all machines in the cluster\"\n"
    "\t-h means \"send command to <hostname>\"\n"
    "\n"
    "\tWhere <keyword> is one of\n"
    "\t\t\"version\"\n"
    "\t\t\"start [drained]\"\n"
    "\t\t\"stop\"\n"
    "\t\t\"recycle\"\n"
    "\t\t\"reconfig\"\n"
    "\t\t\"dumplogs [buffer | locks]\"\n"
    "\t\t\"flush\"\n"
    "\t\t\"suspend\"\n"
    "\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n"
    "\t\t\"resume [schedd | startd [<classlist> | allclasses]]\"\n"
    "\t\t\"purge <machinelist>\"\n"
    "\t\t\"capture <eventname>\"\n"
    "\t\t\"ckconfig\"\n"
    "\t\t\"rmshm\"\n";
const char* const kNotAdministrator =
    "cvctl: 2512-025 Only the Corvane administrator is permitted to issue this command.\n";

// Ends each line with a newline and makes one string of the list, so that two call records compare
// in content, order and length and a mismatch prints as readable lines.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// Each row is a command line that must end inside cvctl, with its exit status and its exact
// output. Options take effect in the order given: "-q -H" is silent because quiet is already on
// when the help is due, while "-H -q" prints the help.
TEST_F(CvctlProgram, CommandLineErrorsAndUsageTexts) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // A std::string, because the rows below append it to literals and two plain character pointers
    // cannot be added.
    const std::string full = kFullUsage;
    const std::vector<Row> rows = {
        {{"-q", "-H"}, 0, ""},
        {{"-H", "-q"}, 0, full},
        {{"-?"}, 0, full},
        {{"stop", "-?x"}, 0, full},
        {{}, 1, full},
        {{"-q"}, 1, ""},
        {{"stop", "-"}, 1, full},
        {{"drain", "-x"}, 1, full},
        {{"-x", "stop"}, 1, kOneLineUsage},
        {{"-q", "-x", "stop"}, 1, kOneLineUsage},
        {{"-h"}, 1, kOneLineUsage},
        {{"-a", "stop"}, 1, full},
        {{"-q", "-s", "stop"}, 1, ""},
        {{"-g", "-h", "nodeb", "stop"},
         1,
         "cvctl: 2512-039 The -h option is not compatible with any of the following options: -g.\n" +
             std::string(kOneLineUsage)},
        {{"-h", "nodeb", "-g", "stop"},
         1,
         "cvctl: 2512-039 The -g option is not compatible with any of the following options: -h.\n" +
             std::string(kOneLineUsage)},
        {{"bogus"}, 1, "cvctl: 2512-182 The keyword bogus is not valid.\n" + full},
        {{"stop", "now"}, 1, "cvctl: 2512-182 The keyword stop is not valid.\n" + full},
        {{"start", "quickly"}, 1, "cvctl: 2512-182 The keyword start is not valid.\n" + full},
        {{"drain", "nodes"}, 1, "cvctl: 2512-182 The keyword drain is not valid.\n" + full},
        {{"purge"}, 1, "cvctl: 2512-181 No machinelist specified for purge. Command was not sent.\n" + full},
        {{"capture"}, 1, "cvctl: 2512-185 No event name specified for capture. Command was not sent.\n" + full},
        {{"dumplogs", "all"},
         1,
         "cvctl: 2512-040 Invalid input specified: \"all\" is not valid for \"dumplogs\".\n" + full},
        {{"-q", "bogus"}, 1, "cvctl: 2512-182 The keyword bogus is not valid.\n"},
    };
    masterAnswers(0);
    for (const Row& row : rows) {
        std::string line;
        // The words joined by blanks serve as the failure label that tells which row went wrong.
        for (const std::string& a : row.args) line += a + " ";
        const Outcome r = run(row.args);
        EXPECT_EQ(r.status, row.status) << line;
        EXPECT_EQ(r.out, row.out) << line;
    }
    // Checked once after the loop: neither list is cleared between rows, so one request or one
    // program run by any row would still be here.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(recorded().empty()) << readAll(calls);

    const Outcome version = run({"-v"});
    EXPECT_EQ(version.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest of the version line is left open and may change freely.
    EXPECT_EQ(version.out.rfind("cvctl ", 0), 0u) << version.out;
}

TEST_F(CvctlProgram, EachKeywordSendsItsControlCodeToTheMaster) {
    // A row gives the control code in type and, in words, the operands that must travel with it.
    struct Row {
        std::vector<std::string> args;
        int type;
        std::vector<std::string> words;
    };
    // The operands choose the code: "drain" alone, "drain startd" and "drain startd small" are
    // three different codes, and only the last carries words, the class names. "dumplogs" and
    // "dumplogs buffer" share one code, while "dumplogs locks" has its own.
    const std::vector<Row> rows = {
        {{"stop"}, CTL_SHUTDOWN, {}},
        {{"recycle"}, CTL_RECYCLE, {}},
        {{"reconfig"}, CTL_REREAD_CONFIG, {}},
        {{"drain"}, CTL_DRAIN, {}},
        {{"drain", "startd"}, CTL_DRAINSTARTD, {}},
        {{"drain", "startd", "No_Class", "small"}, CTL_DRAINCLASS, {"No_Class", "small"}},
        {{"drain", "startd", "allclasses"}, CTL_DRAINCLASS, {"allclasses"}},
        {{"flush"}, CTL_FLUSH, {}},
        {{"suspend"}, CTL_SUSPEND, {}},
        {{"resume"}, CTL_RESUME, {}},
        {{"resume", "startd"}, CTL_RESUMESTARTD, {}},
        {{"resume", "startd", "allclasses"}, CTL_RESUMECLASS, {"allclasses"}},
        {{"capture", "quarter"}, CTL_CAPTURE, {"quarter"}},
        {{"dumplogs"}, CTL_DUMPLOGS, {}},
        {{"dumplogs", "buffer"}, CTL_DUMPLOGS, {}},
        {{"dumplogs", "locks"}, CTL_DUMPLOCKS, {}},
    };
    masterAnswers(0);
    // requests() keeps growing over the runs, so the count before a run is remembered and each run
    // has to add exactly one.
    size_t seen = 0;
    for (const Row& row : rows) {
        const Outcome r = run(row.args);
        EXPECT_EQ(r.status, 0) << row.args[0] << "\n" << r.out << r.err;
        // The sent line names the keyword without its operands: "drain startd" also reports "Sent
        // drain command".
        EXPECT_EQ(r.out, "cvctl: Sent " + row.args[0] + " command to host " + host + "\n");
        const auto got = requests();
        // Fatal on a mismatch, because back() on an empty list below would be undefined and a
        // wrong count would make the last request belong to another row.
        ASSERT_EQ(got.size(), seen + 1) << row.args[0];
        EXPECT_EQ(got.back().first, row.type) << row.args[0];
        EXPECT_EQ(got.back().second, row.words) << row.args[0];
        seen = got.size();
    }
    // Quiet: the request goes, the sent line does not; -h names this machine.
    const Outcome quiet = run({"-q", "-h", host, "stop"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    // seen still holds the count after the last row, so this shows that -q silences the line and
    // not the request.
    EXPECT_EQ(requests().size(), seen + 1);
    // Besides its code and words a request carries the name of the user who sent it.
    EXPECT_EQ(master.received().back()->user, "root");
}

TEST_F(CvctlProgram, ARefusedOrUndeliveredRequestIsCountedAndReported) {
    // No master listening: nothing was delivered.
    Outcome r = run({"stop"});
    // This run has to come before masterAnswers, which brings up the listener. Failure to deliver
    // and refusal both exit with 1, and only the text tells them apart.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvctl: 2512-183 Error occurred sending stop command to " + host + "\n");

    masterAnswers(-1);
    r = run({"flush"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kNotAdministrator);
    // One request, from the flush: the earlier stop reached nobody, and a refused request still
    // counts as received.
    EXPECT_EQ(requests().size(), 1u);

    // With this setting on, the same -1 is explained by group membership, and the text takes the
    // group's name from SEC_ADMIN_GROUP. Both groups must be set here, because a missing one stops
    // the command earlier with message 2512-191.
    settings["SEC_ENABLEMENT"] = "PAXEL";
    settings["SEC_ADMIN_GROUP"] = "corvadm";
    settings["SEC_SERVICES_GROUP"] = "corvsvc";
    r = run({"flush"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "cvctl: 2512-193 PAXEL is enabled for this Corvane cluster. Only members of the UNIX group corvadm are "
              "permitted to issue this command.\n");
}

TEST_F(CvctlProgram, ConfigurationAndSettingRefusalsSendNothing) {
    // change is applied on top of the fixture's settings for one run, and out is the whole
    // expected output.
    struct Row {
        std::string name;
        std::map<std::string, std::string> change;   // "" removes the keyword
        std::string out;
    };
    // A path under a directory this test does not create, so the check for the master program
    // finds no file.
    const std::string missing = dir + "/no/Corv_master";
    // Each row breaks one requirement and leaves the others met, so the message printed belongs to
    // that check. The last row writes "paxel" in small letters: the value is matched without
    // regard to case, and the message still says PAXEL.
    const std::vector<Row> rows = {
        {"no administrators",
         {{"ADMINISTRATOR_LIST", ""}},
         "cvctl: 2512-007 CORV_ADMIN not specified in configuration file!\nNo administrator commands are "
         "permitted.\n"},
        {"no master program", {{"MASTER", missing}}, "cvctl: 2512-034 File " + missing + " not found.\n"},
        {"a remote shell that is not there",
         {{"CV_RSH_COMMAND", dir + "/no-rsh"}},
         "cvctl: 2512-629 The configuration keyword CV_RSH_COMMAND is set to \"" + dir +
             "/no-rsh\".  However, \"" + dir +
             "/no-rsh\" is not found on the system.  Please verify that the full path name of the executable is "
             "specified.\n"},
        {"PAXEL without its administrators' group",
         {{"SEC_ENABLEMENT", "PAXEL"}, {"SEC_SERVICES_GROUP", "corvsvc"}},
         "cvctl: 2512-191 PAXEL is enabled for this Corvane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"PAXEL without its services group",
         {{"SEC_ENABLEMENT", "paxel"}, {"SEC_ADMIN_GROUP", "corvadm"}},
         "cvctl: 2512-191 PAXEL is enabled for this Corvane cluster. The SEC_SERVICES_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
    };
    masterAnswers(0);
    // A copy of the working settings. Every row starts from it again, or the missing
    // ADMINISTRATOR_LIST of the first row would still be missing in the second and hide the
    // message expected there.
    const auto original = settings;
    for (const Row& row : rows) {
        settings = original;
        for (auto& [k, v] : row.change) {
            // An absent keyword and one with an empty value are different configurations, so an
            // empty string here erases the entry and does not store it.
            if (v.empty())
                settings.erase(k);
            else
                settings[k] = v;
        }
        const Outcome r = run({"stop"});
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(r.out, row.out) << row.name;
    }
    // Full settings are put back before the configuration is withdrawn, so the last refusal can
    // come only from having no configuration at all.
    settings = original;
    configured = false;
    const Outcome r = run({"stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvctl: 2512-023 Could not obtain configuration data.\n");
    // Covers all runs of this test, the five rows and the one without a configuration, since the
    // list is not cleared in between.
    EXPECT_TRUE(requests().empty());
}

TEST_F(CvctlProgram, AnOrdinaryUserMayStartTheSystemAndNothingElse) {
    // Starting cvctl under another user's identity needs root, so elsewhere the test is skipped
    // and not failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run cvctl as another user";
    const char* user = other_test_user();
    if (!getpwnam(user)) GTEST_SKIP() << "no user " << user;
    masterAnswers(0);
    Outcome r = run({"start"}, cvctl_test::RunAs::user_(user));
    EXPECT_EQ(r.status, 0) << r.out;
    r = run({"start", "drained"}, cvctl_test::RunAs::user_(user));
    EXPECT_EQ(r.status, 0) << r.out;
    // Both starts are in the record, in order: the plain one passes no words to the master and
    // "drained" becomes -d.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"master", "master <-d>"}));
    // Drops the two permitted starts, so that the record checked at the end holds nothing but what
    // refused commands might have run.
    forgetCalls();
    const std::vector<std::vector<std::string>> refused = {
        {"stop"}, {"recycle"}, {"reconfig"}, {"drain"}, {"drain", "startd"}, {"drain", "schedd"}, {"flush"},
        {"suspend"}, {"resume"}, {"capture", "x"}, {"dumplogs"}, {"version"}, {"ckconfig"}, {"purge", "nodeb"},
        {"-h", "nodeb", "start"}, {"-h", "nodeb", "rmshm"}};
    for (const auto& args : refused) {
        // The test on args[0] has to come first: rows such as "stop" have one word, and reading
        // args[2] there would run past the end.
        if (args[0] == "-h" && args[2] == "start") continue;   // a start is anyone's, also elsewhere
        r = run(args, cvctl_test::RunAs::user_(user));
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, kNotAdministrator) << args[0];
    }
    // Refused keywords include version and ckconfig, which would run a program and send no
    // request, so both records have to be checked.
    EXPECT_TRUE(recorded().empty()) << readAll(calls);
    EXPECT_TRUE(requests().empty());
}

// Every program cvctl runs, with its words as they arrive: the remote shell's
// own words, then what the command it ran got on the other side.
TEST_F(CvctlProgram, TheProgramsRunOnEachMachineAndTheirWords) {
    // The path with the single quotes that cvctl puts around it for the remote shell. The angle
    // brackets of the record are added in the rows, whereas bin_cvrctl already contains them.
    const std::string master = "'" + dir + "/sbin/Corv_master'";
    const std::string bin_cvrctl = "<'" + dir + "/bin/cvrctl'>";
    // lang is the LANG value cvctl runs with, core_dir the MASTER_COREDUMP_DIR setting, where
    // empty means no such keyword, and calls the exact record in order.
    struct Row {
        std::vector<std::string> args;
        std::string lang;
        std::string core_dir;
        std::vector<std::string> calls;
        std::string out;
    };
    // Expected for a start on this machine without -q. For a start on another host the text
    // expected from this cvctl is empty.
    const std::string attempting = "cvctl: Attempting to start Corvane on host " + host + "\n";
    // In the record each word stands in angle brackets, so word boundaries show. A remote start
    // goes through cvrctl there, which gets "start" without the separate -h and host; version and
    // ckconfig call the master program directly, and rmshm runs the configurator without -n. A
    // core directory of /tmp adds no words, another one adds -C and the path. LANG goes ahead of
    // the command unquoted, and a value that is no locale name is left out.
    const std::vector<Row> rows = {
        {{"start"}, "", "", {"master"}, attempting},
        {{"-q", "start"}, "", "", {"master <-q>"}, ""},
        {{"start", "drained"}, "", "/tmp", {"master <-d>"}, attempting},
        {{"-q", "start", "drained"}, "", dir + "/core", {"master <-q> <-d> <-C> <" + dir + "/core>"}, ""},
        {{"-h", "nodeb", "start"},
         "",
         "",
         {"rsh <nodeb> <-n> " + bin_cvrctl + " <'start'>", "cvrctl <start>"},
         ""},
        {{"-q", "-h", "nodeb", "start", "drained"},
         "",
         "",
         {"rsh <nodeb> <-n> " + bin_cvrctl + " <'-q'> <'start'> <'drained'>", "cvrctl <-q> <start> <drained>"},
         ""},
        // -h and its host as one word travel unchanged; quoting keeps the
        // blank, the quote and the semicolon inside the one word.
        {{"-hnode b;'x", "start"},
         "",
         "",
         {"rsh <node b;'x> <-n> " + bin_cvrctl + " <'-hnode b;'\\''x'> <'start'>", "cvrctl <-hnode b;'x> <start>"},
         ""},
        {{"version"}, "en_US.UTF-8", "", {"master <-V>"}, ""},
        {{"-h", "nodeb", "version"},
         "en_US.UTF-8",
         "",
         {"rsh <nodeb> <-n> <LANG=en_US.UTF-8> <" + master + "> <'-V'>", "master <-V>"},
         ""},
        {{"-h", "nodeb", "version"},
         "C;touch " + std::string("pwned"),
         "",
         {"rsh <nodeb> <-n> <" + master + "> <'-V'>", "master <-V>"},
         ""},
        {{"-h", "nodeb", "ckconfig"},
         "",
         "",
         {"rsh <nodeb> <-n> <" + master + "> <'-c'>", "master <-c>"},
         ""},
        {{"ckconfig"}, "", "", {"master <-c>"}, ""},
        {{"-g", "ckconfig"},
         "",
         "",
         {"master <-c>"},
         "cvctl: 2512-040 Invalid input specified: \"ckconfig\" is not valid for \"-g\".\n"},
        {{"-h", "nodeb", "rmshm"},
         "",
         "",
         {"rsh <nodeb> <'" + dir + "/sbin/Corv_configurator'> <'-d'>", "configurator <-d>"},
         ""},
        {{"-h", host, "rmshm"}, "", "", {"configurator <-d>"}, ""},
        {{"-g", "version"},
         "",
         "",
         {"master <-V>", "rsh <nodeb> <-n> <" + master + "> <'-V'>", "master <-V>"},
         ""},
    };
    // The order matters: for "-g version" the record must show this machine's direct run first and
    // then the remote shell for nodeb.
    machines = {"@local", "nodeb"};
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        // The record is compared whole, so it has to be emptied before each row.
        forgetCalls();
        // The setting outlives a run, so a row without a core directory has to remove what an
        // earlier row stored.
        if (row.core_dir.empty())
            settings.erase("MASTER_COREDUMP_DIR");
        else
            settings["MASTER_COREDUMP_DIR"] = row.core_dir;
        const Outcome r = run(row.args, cvctl_test::RunAs::lang_(row.lang));
        EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
        EXPECT_EQ(recorded(), row.calls) << line;
        EXPECT_EQ(r.out, row.out) << line;
    }
    EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0) << "a LANG value ran as a command";
}

TEST_F(CvctlProgram, AnUnreachableHostIsNamedAndTheNextOneIsStillHandled) {
    // The unreachable host stands in the middle, so the record shows both that the loop got past
    // nodec and that noded came after it.
    machines = {"nodeb", "nodec", "noded"};
    // The fixture's remote shell fails for the hosts listed here: it still records its own call
    // but runs no command.
    std::ofstream(dir + "/unreachable") << "nodec\n";
    const std::string master = "<'" + dir + "/sbin/Corv_master'>";
    Outcome r = run({"-g", "version"});
    // A host that cannot be reached is reported and does not change the exit status.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvctl: Unable to reach host nodec.\n");
    // nodec has its remote shell line and no master line after it, while the other two have both.
    EXPECT_EQ(joined(recorded()), joined({"rsh <nodeb> <-n> " + master + " <'-V'>", "master <-V>",
                                          "rsh <nodec> <-n> " + master + " <'-V'>",
                                          "rsh <noded> <-n> " + master + " <'-V'>", "master <-V>"}));
    forgetCalls();
    r = run({"-q", "-g", "start"});
    EXPECT_EQ(r.status, 0);
    // The line about nodec is an error message, so -q lets it through.
    EXPECT_EQ(r.out, "cvctl: Unable to reach host nodec.\n");
    // Two calls each for nodeb and noded, the shell and cvrctl, and one for nodec: 2 + 1 + 2 = 5.
    EXPECT_EQ(recorded().size(), 5u) << readAll(calls);

    // A remote shell that cannot be started at all.
    chmod((dir + "/rsh").c_str(), 0644);
    r = run({"-h", "nodeb", "start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cvctl: Not starting Corvane on nodeb.\n");
}

// An interrupt while a machine is being handled ends neither the command
// nor its loop; version takes interrupts as usual.
TEST_F(CvctlProgram, AnInterruptDuringTheLoopIsIgnoredButNotForVersion) {
    machines = {"nodeb", "nodec"};
    std::ofstream(dir + "/held") << "nodeb\n";
    // status is 0 when the interrupt was ignored and 128 plus the signal number when it ended
    // cvctl. next_handled says whether nodec was still reached.
    struct Row {
        std::string keyword;
        int status;
        bool next_handled;
    };
    for (const Row& row : std::vector<Row>{{"start", 0, true}, {"version", 128 + SIGINT, false}}) {
        forgetCalls();
        // Both marker files survive a round. A left-over go would release the shell at once, and a
        // left-over held.reached would let the interrupt be sent before the second cvctl has
        // reached nodeb.
        unlink((dir + "/go").c_str());
        unlink((dir + "/held.reached").c_str());
        cvctl_test::RunAs as;
        // The interrupt is pending before nodeb's remote shell may end, so
        // cvctl takes it before it goes on.
        as.meanwhile = [&](pid_t cvctl) {
            while (access((dir + "/held.reached").c_str(), F_OK) != 0) usleep(10000);
            kill(cvctl, SIGINT);
            std::ofstream(dir + "/go") << "";
        };
        const Outcome r = run({"-q", "-g", row.keyword}, as);
        EXPECT_EQ(r.status, row.status) << row.keyword << r.out;
        const std::string record = readAll(calls);
        EXPECT_NE(record.find("rsh <nodeb>"), std::string::npos) << record;
        // Turns the presence of nodec's line into a yes or no and compares it with the row: start
        // goes on to nodec, version does not.
        EXPECT_EQ(record.find("rsh <nodec>") != std::string::npos, row.next_handled) << row.keyword << record;
    }
}

TEST_F(CvctlProgram, TheRemoteShellInheritsNoDescriptorOfTheCommand) {
    const Outcome r = run({"-h", "nodeb", "version"}, cvctl_test::RunAs::leak_(7));
    EXPECT_EQ(r.status, 0) << r.out;
    // The blank in front lets the first number match the pattern of blank, number, blank as well;
    // the blanks also keep 17 from being taken for 7.
    const std::string fds = " " + readAll(dir + "/rsh.fds");
    // Standard error must be listed, which shows that the list was really written. Without this an
    // empty file would pass the next check.
    EXPECT_NE(fds.find(" 2 "), std::string::npos) << fds;
    EXPECT_EQ(fds.find(" 7 "), std::string::npos) << fds;
}

TEST_F(CvctlProgram, AClassOrderNamingAClassTheConfigurationLacksIsNotSent) {
    masterAnswers(0);
    for (const char* keyword : {"drain", "resume"}) {
        const Outcome r = run({keyword, "startd", "small", "huge"});
        // One unknown class stops the whole order: "small" is configured and still not sent, and
        // the message names only "huge". The exit status differs from the 1 of the other refusals.
        EXPECT_EQ(r.status, 22) << keyword;
        EXPECT_NE(r.out.find("huge"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("small"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(CvctlProgram, UnderMachineAuthenticationOnlyTheConfiguredMachinesAreStarted) {
    // With this on, a start is checked against the configured machines before any program is run.
    settings["MACHINE_AUTHENTICATE"] = "true";
    machines = {"@local", "nodeb"};
    Outcome r = run({"-h", "nodez", "start"});
    // A host that is merely not in the list is skipped with a message and status 0, but one whose
    // name yields no machine object, below, makes the command exit with 1.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "cvctl: Host name nodez not in machine list.\ncvctl: Not starting Corvane on nodez.\n");
    r = run({"-h", "bad name", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "cvctl: 2512-188 Error allocating machine object for bad name.\n"
              "cvctl: Host name bad name not in machine list.\ncvctl: Not starting Corvane on bad name.\n");
    // Neither host got as far as the remote shell.
    EXPECT_TRUE(recorded().empty()) << readAll(calls);
    // The counterpart with the check still on: the configured machines are started, this one
    // directly and nodeb through the remote shell.
    r = run({"-q", "-g", "start"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(recorded(), (std::vector<std::string>{"master <-q>", "rsh <nodeb> <-n> <'" + dir +
                                                        "/bin/cvrctl'> <'-q'> <'start'>",
                                                    "cvrctl <-q> <start>"}));
}

// The resource manager's tool at its fixed path, in a private /opt.
TEST_F(CvctlProgram, DrainAndResumeRunTheResourceManagersToolOnce) {
    // Putting a private directory over /opt needs root, so other users skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /opt";
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> calls;
        int sent_type;   // -1: nothing sent
    };
    // The operand decides which half runs: "schedd" runs the tool and sends nothing, "startd"
    // sends and does not run the tool, and no operand does both. -h and -g are handed on to the
    // tool, while -q is not.
    const std::vector<Row> rows = {
        {{"-q", "drain"}, {"fixed-cvrctl <drain>"}, CTL_DRAIN},
        {{"-q", "drain", "schedd"}, {"fixed-cvrctl <drain>"}, -1},
        {{"-q", "resume"}, {"fixed-cvrctl <resume>"}, CTL_RESUME},
        {{"-q", "resume", "schedd"}, {"fixed-cvrctl <resume>"}, -1},
        {{"-q", "-h", host, "drain", "schedd"}, {"fixed-cvrctl <-h> <" + host + "> <drain>"}, -1},
        {{"-q", "-g", "resume"}, {"fixed-cvrctl <-g> <resume>"}, CTL_RESUME},
        {{"-q", "drain", "startd"}, {}, CTL_DRAINSTARTD},
    };
    masterAnswers(0);
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        forgetCalls();
        // Taken anew for each row, because requests() is not emptied and some rows add nothing to
        // it.
        const size_t before = requests().size();
        const Outcome r = run(row.args, cvctl_test::RunAs::tool_());
        EXPECT_EQ(r.status, 0) << line << r.out << r.err;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(recorded(), row.calls) << line;
        const auto got = requests();
        if (row.sent_type < 0) {
            EXPECT_EQ(got.size(), before) << line;
        } else {
            // Fatal, so that back() below is not called on an empty list.
            ASSERT_EQ(got.size(), before + 1) << line;
            EXPECT_EQ(got.back().first, row.sent_type) << line;
        }
    }
    // -g over a configuration without machines: the tool runs, then nothing.
    machines.clear();
    forgetCalls();
    // The last check compares with this count, since the rows above have already left requests
    // behind.
    const size_t before = requests().size();
    const Outcome r = run({"-g", "drain"}, cvctl_test::RunAs::tool_());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"fixed-cvrctl <-g> <drain>"}));
    EXPECT_EQ(requests().size(), before);
}

// cvctl installed in a bin directory with the configurator in sbin beside it.
class CvctlInstalled : public CvctlProgram {
protected:
    // The path the test fills with a copy of cvctl before the first run; the directories do not
    // exist until then. Running from here lets cvctl find the configurator in the sbin directory
    // next to its own bin.
    std::string program() const override { return dir + "/inst/bin/cvctl"; }
};

TEST_F(CvctlInstalled, RmshmHereRunsTheConfiguratorWithoutAnyConfiguration) {
    // Parents come first in the list, because mkdir creates one level at a time.
    for (const char* sub : {"/inst", "/inst/bin", "/inst/sbin"}) mkdir((dir + sub).c_str(), 0755);
    ASSERT_EQ(std::system(("cp " + cvctl + " " + dir + "/inst/bin/cvctl").c_str()), 0);
    // Recorded under its own name, so that it cannot be mistaken for the fixture's configurator,
    // which appears as "configurator".
    cvctl_test::writeScript(dir + "/inst/sbin/Corv_configurator", cvctl_test::recordLine(calls, "installed-configurator"));
    // Stays off for both runs: plain rmshm succeeds without a configuration, and the same keyword
    // with -h fails for lack of one, although it names this machine.
    configured = false;
    Outcome r = run({"rmshm"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(recorded(), (std::vector<std::string>{"installed-configurator <-d>"}));
    // Naming this machine goes through the configuration's checks.
    forgetCalls();
    r = run({"-h", host, "rmshm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(recorded().empty()) << readAll(calls);
}

}  // namespace
