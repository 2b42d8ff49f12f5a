/*
 * Runs a RASModule against a fresh temporary directory and checks what reaches the disk and the
 * log. Records enter through printMsg or queueMsg, a writer thread puts them in the file, and a
 * file that has its full count of records is moved aside and may be given to a merge program. The
 * fixture swaps in its own default Printer, so that the module's messages land in a sink the tests
 * can search. The tests mostly end a module with finalize and then release, and read the files
 * after the finalize, when the queued records have been written. Derived fixtures add shell
 * scripts that stand as the merge program.
 */
#include "thread/RASModule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RASRecord.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "thread/RASMsg.h"
#include "util/Printer.h"

namespace {

// Zero-based positions in the list splitFields returns for one record; the first test also checks
// that this list has 16 entries, so 15 is the last.
constexpr int kSubject = 6;
constexpr int kFunction = 14;
constexpr int kLine = 15;

// Gives an empty string for a file that cannot be opened, which lets the polling conditions below
// read a file before it exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RASModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/rasmodule-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        printer.setSink(&sink);
        // The previous default is kept for TearDown: `printer` and `sink` die with the fixture, so
        // the global must not point at them afterwards.
        old = Printer::setDefPrinter(&printer);
    }
    void TearDown() override {
        Printer::setDefPrinter(old);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Files of the directory whose names begin with `prefix`, besides `prefix` itself.
    std::vector<std::string> rotatedFiles(const std::string& prefix) {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The size test comes first and is strict, which leaves out a name equal to the
            // prefix. With the prefix "CM.RAS." the live file "CM.RAS" is too short to match, so
            // only files moved aside are returned, in whatever order readdir gives.
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
                out.push_back(dir + "/" + name);
        }
        closedir(d);
        return out;
    }

    // `queue` is the number of records that may wait, `logs` the number a file takes before it is
    // moved aside. The caller has to end the module, by finalize and release or by handing it to
    // setDefRASModule.
    RASModule* enabledModule(const std::string& file, int queue, int logs, const char* prog,
                             const char* interp, const char* mode = "w") {
        auto* m = new RASModule((dir + "/" + file).c_str(), queue, logs, prog, interp, mode);
        m->setEnable(true);
        return m;
    }

    // Goes straight to queueMsg, past the enable check that makes printMsg return -1. The string
    // is given to the module and not deleted here. Returns 0 if the record was queued, -1 if it
    // was refused.
    static int queueText(RASModule* m, const char* subject) {
        RASMsg msg(RAS_INFO);
        msg.setSubject("%s", subject);
        return m->queueMsg(new string(msg.toString()));
    }

    std::string dir;
    CaptureSink sink;
    Printer printer;
    Printer* old = nullptr;
};

TEST_F(RASModuleTest, WriterThreadWritesQueuedRecordsWithTheirFields) {
    RASModule* m = enabledModule("CM.RAS", 10, 1000, "", "");
    RASMsg msg(RAS_INFO);
    msg.setSubject("cycle %d step %s schedule", 4, "s1.0");
    int len = m->printMsg(&msg, "int cm::negotiate()", 42);
    // For a queued record printMsg returns the length of the rendered text. Rendering again here
    // gives the same length because printMsg has already put the function and line into the
    // message.
    EXPECT_EQ(len, msg.toString().length());
    EXPECT_EQ(m->finalize(), 0);
    m->release();

    std::vector<std::string> records = rastest::splitRecords(readFile(dir + "/CM.RAS"));
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> f = rastest::splitFields(records[0]);
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[0], "INFO");
    EXPECT_EQ(f[kSubject], "cycle 4 step s1.0 schedule");
    EXPECT_EQ(f[kFunction], "int cm::negotiate()");
    EXPECT_EQ(f[kLine], "42");
}

// The module is never enabled. printMsg still fills in the function name and line, so a caller can
// use the message, but it returns -1, and not even finalize creates the file.
TEST_F(RASModuleTest, DisabledModuleRendersButQueuesNothing) {
    auto* m = new RASModule((dir + "/CM.RAS").c_str(), 10, 1000, "", "", "w");
    RASMsg msg(RAS_INFO);
    msg.setSubject("s");
    EXPECT_EQ(m->printMsg(&msg, "fn", 7), -1);
    EXPECT_EQ(msg.fields().lineNumber, 7);
    EXPECT_STREQ(msg.fields().functionName, "fn");
    EXPECT_EQ(m->finalize(), 0);
    m->release();
    EXPECT_NE(access((dir + "/CM.RAS").c_str(), F_OK), 0);
}

TEST_F(RASModuleTest, EnableChecksReadTheFlagsUnderTheirNamedLock) {
    // Makes the printer pass on the lock tracing that is counted below.
    printer.setFlags(D_LOCKING);
    struct Case {
        bool env_ready;
        const char* flags;
        bool enable, dp, jl;
    };
    // The rows show that flag names match in either case, that a space or a comma may separate
    // them, and that an unknown or empty list leaves the module off. In the last row valid flags
    // have no effect because the environment is not ready.
    const Case cases[] = {
        {true, "DP", true, true, false},   {true, "jl", true, false, true},
        {true, "dp, JL", true, true, true}, {true, "", false, false, false},
        {true, "bogus", false, false, false}, {false, "DP JL", false, false, false},
    };
    for (const Case& c : cases) {
        sink.clear();
        // An empty file name is what makes isEnvEnabled false.
        auto* m = new RASModule(c.env_ready ? (dir + "/CM.RAS").c_str() : "", 10, 1000, "", "", "w");
        m->processTraceFlags(c.flags);
        EXPECT_EQ(m->isEnvEnabled(), c.env_ready) << c.flags;
        EXPECT_EQ(m->getEnable(), c.enable) << c.flags;
        EXPECT_EQ(m->isEnabledDP(), c.dp) << c.flags;
        EXPECT_EQ(m->isEnabledJL(), c.jl) << c.flags;
        for (const char* name : {"Get Enable", "Check DP", "Check JL"}) {
            // The counts are exact, so each getter may be called only once per row after
            // sink.clear(); a second getEnable() above would make "Get Enable" appear twice.
            EXPECT_EQ(sink.count((std::string("Attempting to lock ") + name + " for read").c_str()), 1);
            EXPECT_EQ(sink.count((std::string("Got ") + name + " read lock").c_str()), 1);
            EXPECT_EQ(sink.count((std::string("Releasing lock on ") + name).c_str()), 1);
        }
        EXPECT_TRUE(sink.contains("bool RASModule::isEnabledDP()"));
        // Compares two truth values: the warning must appear for the "bogus" row and must be
        // absent for the others.
        EXPECT_EQ(sink.contains("unknown RAS trace flag \"bogus\""), std::string(c.flags) == "bogus");
        m->finalize();
        m->release();
    }
}

// Switching the module off hides the DP flag without erasing it: after setEnable(true) isEnabledDP
// is true again with no new call to processTraceFlags.
TEST_F(RASModuleTest, SetEnableOverridesTheTraceFlagsSwitch) {
    auto* m = new RASModule((dir + "/CM.RAS").c_str(), 10, 1000, "", "", "w");
    m->processTraceFlags("DP");
    m->setEnable(false);
    EXPECT_FALSE(m->getEnable());
    EXPECT_FALSE(m->isEnabledDP());
    m->setEnable(true);
    EXPECT_TRUE(m->isEnabledDP());
    m->finalize();
    m->release();
}

TEST_F(RASModuleTest, DynamicTraceWindowTurnsDispatchingRecordsOnThenRestores) {
    auto* m = new RASModule((dir + "/CM.RAS").c_str(), 10, 1000, "", "", "w");
    m->processTraceFlags("JL");
    m->updateDPStatus();
    EXPECT_FALSE(m->isEnabledDP());
    EXPECT_TRUE(m->isEnabledJL());
    time_t now = time(nullptr);
    // The window runs from ten seconds ago to an hour ahead, so the present lies well inside it.
    // Setting the end to now - 1 later closes it without any sleeping. The getters are read after
    // updateDPStatus, which applies the window.
    m->setStartTime(now - 10);
    m->setEndTime(now + 3600);
    m->updateDPStatus();
    EXPECT_TRUE(m->isEnabledDP());
    EXPECT_TRUE(m->isEnabledJL());
    m->setEndTime(now - 1);
    m->updateDPStatus();
    EXPECT_FALSE(m->isEnabledDP());
    EXPECT_TRUE(m->isEnabledJL());
    // Without a window the owner's switch stands.
    m->setEnable(false);
    m->updateDPStatus();
    EXPECT_FALSE(m->getEnable());
    m->finalize();
    m->release();
}

// Holds the writer inside its first write until released.
class StalledModule : public RASModule {
public:
    using RASModule::RASModule;
    // Returns once the writer has taken a record off the queue and is held in writeRecord.
    // `writing` is never reset, so a later call returns at once.
    void waitUntilWriting() {
        mtx.lock();
        while (!writing) cnd.wait(mtx);
        mtx.unlock();
    }
    void letGo() {
        mtx.lock();
        stalled = false;
        // Both waits share one condition, each with its own flag, so all sleepers are woken and
        // recheck their flag in a loop.
        cnd.broadcast();
        mtx.unlock();
    }

protected:
    // Runs on the writer thread. `stalled` stays false after letGo, so only writes before that are
    // held up. The mutex is dropped before the real write, and letGo has to come before finalize,
    // or the queue could not be flushed.
    void writeRecord(const string& text) override {
        mtx.lock();
        writing = true;
        cnd.broadcast();
        while (stalled) cnd.wait(mtx);
        mtx.unlock();
        RASModule::writeRecord(text);
    }

private:
    Mutex mtx;
    Condition cnd;
    bool writing = false;
    bool stalled = true;
};

TEST_F(RASModuleTest, FullQueueDropsCountsAndLogs) {
    auto* m = new StalledModule((dir + "/CM.RAS").c_str(), 3, 1000, "", "", "w");
    ASSERT_EQ(queueText(m, "taken by the writer"), 0);
    // Without this wait the first record might still occupy one of the three places, and "q3"
    // would be refused. Once the writer holds it, q1 to q3 fill the queue exactly and the next two
    // are dropped, which leaves 1 + 3 = 4 records in the file.
    m->waitUntilWriting();
    for (const char* s : {"q1", "q2", "q3"}) EXPECT_EQ(queueText(m, s), 0);
    EXPECT_EQ(queueText(m, "dropped 1"), -1);
    EXPECT_EQ(queueText(m, "dropped 2"), -1);
    EXPECT_EQ(m->droppedCount(), 2);
    EXPECT_EQ(sink.count("is full (3 records); RAS record dropped"), 2);
    m->letGo();
    EXPECT_EQ(m->finalize(), 0);
    m->release();
    std::string text = readFile(dir + "/CM.RAS");
    EXPECT_EQ(rastest::splitRecords(text).size(), 4u);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(RASModuleTest, FinalizeFlushesAndStopsTheWriter) {
    auto* m = enabledModule("CM.RAS", 10, 1000, "", "");
    for (const char* s : {"a", "b", "c"}) EXPECT_EQ(queueText(m, s), 0);
    EXPECT_EQ(m->finalize(), 0);
    EXPECT_EQ(rastest::splitRecords(readFile(dir + "/CM.RAS")).size(), 3u);
    // After finalize the object is still valid until release, but it refuses records; a second
    // finalize is harmless and returns 0.
    EXPECT_EQ(queueText(m, "late"), -1);
    EXPECT_EQ(m->finalize(), 0);
    m->release();
    EXPECT_EQ(rastest::splitRecords(readFile(dir + "/CM.RAS")).size(), 3u);
}

TEST_F(RASModuleTest, TruncatingModeHandsEarlierRecordsOffInsteadOfDestroyingThem) {
    { std::ofstream(dir + "/CM.RAS") << "earlier record\n"; }
    // The default mode "w" would truncate the file. As no merge program is named, the old content
    // simply stays under its new name.
    auto* m = enabledModule("CM.RAS", 10, 1000, "", "");
    EXPECT_EQ(queueText(m, "new"), 0);
    EXPECT_EQ(m->finalize(), 0);
    m->release();
    std::vector<std::string> aside = rotatedFiles("CM.RAS.");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), "earlier record\n");
    EXPECT_EQ(rastest::splitRecords(readFile(dir + "/CM.RAS")).size(), 1u);
}

// The merge program records the arguments it received, one per line.
class RASMergeTest : public RASModuleTest {
protected:
    void SetUp() override {
        // The base must run first, since it creates `dir`.
        RASModuleTest::SetUp();
        script = dir + "/merge";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is run. It writes its own path with ">", which starts the file afresh, and
        // then appends its arguments.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "out=\"$(dirname \"$0\")/args\"\n"
                                 "printf '%s\\n' \"$0\" > \"$out\"\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    std::string script;
};

TEST_F(RASMergeTest, FullFileIsHandedToTheMergeProgramWithoutAShell) {
    // If a shell ever parsed this name, it would be split into several words or its commands would
    // create the pwned files.
    const std::string name = "CM.RAS;touch pwned;$(touch pwned2)`touch pwned3` 'q\" *";
    struct Case {
        const char* interpreter;
    };
    // With "sh" the script is an argument of the interpreter; with an empty interpreter it is
    // executed directly, which needs the mode 0755 set above.
    const Case cases[] = {{"sh"}, {""}};
    for (const Case& c : cases) {
        RASModule* m = enabledModule(name, 10, 2, script.c_str(), c.interpreter);
        // With two records per file, "one" and "two" fill the first file, which is moved aside and
        // merged, and "three" starts a new one.
        for (const char* s : {"one", "two", "three"}) EXPECT_EQ(queueText(m, s), 0);
        // a finalize does not wait for a merge program, so the test does
        ASSERT_TRUE(eventually([&] { return rastest::splitRecords(readFile(dir + "/args")).size() == 2u; }))
            << c.interpreter;
        EXPECT_EQ(m->finalize(), 0);
        m->release();

        std::vector<std::string> aside = rotatedFiles(name + ".");
        ASSERT_EQ(aside.size(), 1u) << c.interpreter;
        std::vector<std::string> args = rastest::splitRecords(readFile(dir + "/args"));
        ASSERT_EQ(args.size(), 2u) << c.interpreter;
        EXPECT_EQ(args[0], script);
        EXPECT_EQ(args[1], aside[0]);
        EXPECT_EQ(rastest::splitRecords(readFile(aside[0])).size(), 2u);
        EXPECT_EQ(rastest::splitRecords(readFile(dir + "/" + name)).size(), 1u);
        for (const char* f : {"pwned", "pwned2", "pwned3"}) {
            EXPECT_NE(access((dir + "/" + f).c_str(), F_OK), 0) << f;
            // A stray command would run in some working directory, so the test's own is checked as
            // well as `dir`.
            EXPECT_NE(access(f, F_OK), 0) << f;
        }
        // A leftover args file would end the next case's wait at once, and an old rotated file
        // would raise its count to 2. The star stands outside the quotes so that the shell expands
        // it.
        std::string cleanup = "rm -f '" + dir + "'/CM.RAS* '" + dir + "/args'";
        ASSERT_EQ(system(cleanup.c_str()), 0);
    }
}

TEST_F(RASMergeTest, MissingMergeProgramIsLoggedAndTheFileKept) {
    struct Case {
        const char* program;
        const char* interpreter;
    };
    const Case cases[] = {{"/nonexistent/merge", ""}, {"/nonexistent/merge", "no-such-interpreter-x"}};
    for (const Case& c : cases) {
        sink.clear();
        // One record fills a file here, so the single "one" is enough to start the merge attempt.
        RASModule* m = enabledModule("CM.RAS", 10, 1, c.program, c.interpreter);
        EXPECT_EQ(queueText(m, "one"), 0);
        EXPECT_EQ(m->finalize(), 0);
        m->release();
        EXPECT_TRUE(sink.contains("the file is kept") || sink.contains("is kept")) << c.interpreter;
        std::vector<std::string> aside = rotatedFiles("CM.RAS.");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(rastest::splitRecords(readFile(aside[0])).size(), 1u);
        ASSERT_EQ(unlink(aside[0].c_str()), 0);
    }
}

// The merge program marks its start with its file, runs until the test lets
// it go (a writer opening and closing the fifo), then marks its end.
class RASHeldMergeTest : public RASModuleTest {
protected:
    void SetUp() override {
        RASModuleTest::SetUp();
        script = dir + "/merge";
        // Opening a fifo for reading blocks until a writer opens it, and this is what holds the
        // script between "started" and "merged".
        ASSERT_EQ(mkfifo((dir + "/go").c_str(), 0600), 0);
        std::ofstream(script) << "#!/bin/sh\n"
                                 "d=\"$(dirname \"$0\")\"\n"
                                 "printf '%s\\n' \"$1\" > \"$d/started\"\n"
                                 "read x < \"$d/go\"\n"
                                 "printf '%s\\n' \"$1\" > \"$d/merged\"\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    void letMergeEnd() {
        // Blocks until the script has opened its end, so call it only when a merge program is
        // running. Closing without writing gives the script end-of-file, which ends its read.
        // O_CLOEXEC keeps a child process from inheriting the write end and delaying that
        // end-of-file.
        int fd = open((dir + "/go").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    bool exists(const char* name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }
    std::string script;
};

// Finalizing or replacing a module whose merge program is still running
// returns at once: the program is left to finish its file, and a full file
// still waiting for its turn stays on disk. No record is lost.
TEST_F(RASHeldMergeTest, EndingTheModuleDoesNotWaitForARunningMergeProgram) {
    enum class Ending { Finalize, ReplaceDefault };
    for (Ending ending : {Ending::Finalize, Ending::ReplaceDefault}) {
        SCOPED_TRACE(ending == Ending::Finalize ? "finalize" : "replace the default module");
        sink.clear();
        RASModule* m = enabledModule("CM.RAS", 10, 1, script.c_str(), "");
        ASSERT_EQ(queueText(m, "merged"), 0);
        ASSERT_TRUE(eventually([&] { return exists("started"); }));
        // Sent only after the first merge has started, so this second full file has to wait behind
        // a program that is known to be held.
        ASSERT_EQ(queueText(m, "waiting"), 0);

        const auto before = std::chrono::steady_clock::now();
        if (ending == Ending::Finalize) {
            EXPECT_EQ(m->finalize(), 0);
            m->release();
        } else {
            // Replacing the default ends the module, so this branch makes no finalize or release
            // call of its own.
            RASModule::setDefRASModule(m);
            RASModule::setDefRASModule(nullptr);
        }
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, test_support::scaledBound(std::chrono::milliseconds(3000)));
        EXPECT_FALSE(sink.contains("did not finish"));
        EXPECT_TRUE(sink.contains("is left running"));
        // The script is still blocked on the fifo, which proves that the ending did not wait for
        // it.
        EXPECT_FALSE(exists("merged"));

        letMergeEnd();
        ASSERT_TRUE(eventually([&] {
            const std::string text = readFile(dir + "/merged");
            // The redirection creates the file before printf fills it, so the closing newline is
            // what shows that the name is complete.
            return !text.empty() && text.back() == '\n';
        }));
        const std::string merged = rastest::splitRecords(readFile(dir + "/merged")).at(0);
        EXPECT_EQ(merged, rastest::splitRecords(readFile(dir + "/started")).at(0));
        std::vector<std::string> aside = rotatedFiles("CM.RAS.");
        ASSERT_EQ(aside.size(), 2u);
        for (const std::string& file : aside) {
            EXPECT_EQ(rastest::splitRecords(readFile(file)).size(), 1u) << file;
            // Of the two files moved aside, one went through the script; the other never got its
            // turn and must be named in the log.
            if (file != merged) {
                EXPECT_TRUE(sink.contains(("RAS file " + file + " is kept unmerged").c_str())) << file;
            }
        }
        // The script and the fifo stay for the second ending, but an old "started" would satisfy
        // its wait too early.
        std::string cleanup = "rm -f '" + dir + "'/CM.RAS* '" + dir + "/started' '" + dir + "/merged'";
        ASSERT_EQ(system(cleanup.c_str()), 0);
    }
}

TEST_F(RASModuleTest, DefaultModuleReplacementFinalizesTheOldOne) {
    RASModule* first = enabledModule("A.RAS", 10, 1000, "", "");
    RASModule::setDefRASModule(first);
    EXPECT_EQ(RASModule::getDefRASModule(), first);
    EXPECT_EQ(queueText(first, "to the first"), 0);
    RASModule* second = enabledModule("B.RAS", 10, 1000, "", "");
    RASModule::setDefRASModule(second);
    EXPECT_EQ(RASModule::getDefRASModule(), second);
    // The test has not finalized `first` itself, so finding its record on disk shows that the
    // replacement flushed it.
    EXPECT_EQ(rastest::splitRecords(readFile(dir + "/A.RAS")).size(), 1u);
    // Ends `second` too and leaves no default module behind that writes into a directory TearDown
    // removes.
    RASModule::setDefRASModule(nullptr);
    EXPECT_EQ(RASModule::getDefRASModule(), nullptr);
}

}  // namespace
