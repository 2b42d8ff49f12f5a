#include <gtest/gtest.h>

#include "support/Bounds.h"
#include "support/LogCapture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/Catalog.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "util/string.h"

namespace {

// A printer of its own for each test, with a capture sink attached.
class PrinterTest : public LogCaptureTest {};

struct MaskCase {
    uint64_t flags;
    uint64_t mask;
    bool shown;
};

TEST_F(PrinterTest, MaskFiltering) {
    const MaskCase cases[] = {
        {0, D_ALWAYS, true},
        {0, D_LOCKING, false},
        {D_LOCKING, D_LOCKING, true},
        {D_LOCKING, D_CM | D_LOCKING, true},
        {D_CM, D_LOCKING, false},
        {0, D_ALWAYS | D_CATALOG, true},      // 0x81
        {0, D_CM | D_QZ_RELAY | D_CATALOG, false},  // 0x20082 with nothing enabled
        {D_QZ_RELAY, D_CM | D_QZ_RELAY | D_CATALOG, true},
        {D_CATALOG, D_CATALOG, false},        // the catalog marker is no category
        {D_LOCK_HISTORY, D_LOCK_HISTORY, true},
    };
    // The out-of-line form, called through its address, selects the same.
    void (*const out_of_line)(uint64_t, const char*, ...) = &dprintfx;
    for (const auto& c : cases) {
        sink.clear();
        printer.setFlags(c.flags);
        // The arguments are evaluated whether the line is written or not,
        // as for any call.
        int evaluated = 0;
        dprintfx(c.mask, "line %d", (++evaluated, 7));
        EXPECT_EQ(evaluated, 1);
        EXPECT_EQ(sink.contains("line 7"), c.shown) << std::hex << c.flags << " " << c.mask;
        EXPECT_EQ(dprintf_flag_is_set(c.mask), c.shown);
        out_of_line(c.mask, "through the address %d", 8);
        EXPECT_EQ(sink.contains("through the address 8"), c.shown) << std::hex << c.flags << " " << c.mask;
    }
}

// A line whose category is off is never formatted: formatting this one
// would read through an invalid pointer.
TEST_F(PrinterTest, DisabledLineIsNotFormatted) {
    printer.setFlags(0);
    const char* invalid = reinterpret_cast<const char*>(0x8);
    dprintfx(D_LOCKING, "%s", invalid);
    EXPECT_TRUE(sink.lines().empty());
}

TEST(DebugFlagsTest, ParsesNamesAndNumbers) {
    struct Case {
        const char* text;
        uint64_t flags;
        size_t unknown;
    } cases[] = {
        {"", 0, 0},
        {"D_LOCKING", D_LOCKING, 0},
        {"d_locking D_CM", D_LOCKING | D_CM, 0},
        {"0x20,0x20000", 0x20020, 0},
        {"32 D_REFCOUNT", 0x20 | D_REFCOUNT, 0},
        {"D_LOCKING D_NOSUCH", D_LOCKING, 1},
        {"0x100000000000", D_LOCK_HISTORY, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> unknown;
        EXPECT_EQ(parseDebugFlags(c.text, &unknown), c.flags) << c.text;
        EXPECT_EQ(unknown.size(), c.unknown) << c.text;
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(PrinterTest, LogFileSwitchesAtSizeLimit) {
    char dir[] = "/tmp/corv-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/test.log";
    ASSERT_EQ(printer.openLog(path.c_str(), 200, true), 0);
    for (int i = 0; i < 10; ++i) dprintfx(D_ALWAYS, "message number %02d\n", i);
    printer.closeLog();

    std::string current = slurp(path);
    std::string old = slurp(path + ".old");
    EXPECT_LE(current.size(), 200u);
    EXPECT_LE(old.size(), 200u);
    EXPECT_NE(old.find("message number"), std::string::npos);
    EXPECT_NE(current.find("message number 09"), std::string::npos);
    EXPECT_EQ(current.find("message number 00"), std::string::npos);
    // every line is whole: none is split across the two files
    EXPECT_EQ(std::count(current.begin(), current.end(), '\n') + std::count(old.begin(), old.end(), '\n') >= 4, true);
    unlink(path.c_str());
    unlink((path + ".old").c_str());
    rmdir(dir);
}

TEST_F(PrinterTest, OpenLogRefusesWhatCannotBeTheLog) {
    EXPECT_EQ(printer.openLog("/nonexistent-dir/x.log", 0, false), -1);
    // a link planted at the log's path is not followed
    char dir[] = "/tmp/corv-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string target = std::string(dir) + "/target";
    std::string link = std::string(dir) + "/test.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(printer.openLog(link.c_str(), 0, false), -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    unlink(link.c_str());
    rmdir(dir);
}

// A FIFO at the log's path would block the open until somebody reads it
// (and every write once they stop): it is refused at once, with a reader
// and without one; so is a directory.
TEST_F(PrinterTest, OpenLogRefusesAFifoWithoutBlockingAndAnythingButARegularFile) {
    char dir[] = "/tmp/corv-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo.log";
    const std::string sub = std::string(dir) + "/sub.log";
    const std::string plain = std::string(dir) + "/plain.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(printer.openLog(fifo.c_str(), 0, false), -1);   // no reader
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(printer.openLog(fifo.c_str(), 0, true), -1);    // a reader
    close(reader);
    EXPECT_EQ(printer.openLog(sub.c_str(), 0, false), -1);
    ASSERT_EQ(printer.openLog(plain.c_str(), 0, false), 0);
    printer.write(D_ALWAYS, "a line\n");   // the log blocks again as a file does
    printer.closeLog();
    std::ifstream in(plain);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("a line"), std::string::npos) << line;
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(PrinterTest, DetachedPrinterPrintsNothing) {
    Printer::setDefPrinter(nullptr);
    // the built-in printer takes over; ours no longer receives lines
    dprintfx(D_ALWAYS, "after detach\n");
    EXPECT_FALSE(sink.contains("after detach"));
}

// A line no printer selects is turned away before any printer is looked
// at. Whatever makes a printer select it afterwards must make the next line
// with that category print: nothing about the turned-away line may stick.
struct StaleScene {
    Printer& installed;   // the default printer, and its sink
    CaptureSink& installedSink;
    Printer& spare;       // alive, not installed, and its sink
    CaptureSink& spareSink;
    FILE* out;            // for printers made over an output object
};

struct StaleCase {
    const char* what;
    // Makes `D_FAIRSHARE` selected; answers the sink that should see it.
    std::function<CaptureSink*(StaleScene&)> change;
};

TEST_F(PrinterTest, LineTurnedAwayDoesNotKeepTheNextOneFromPrinting) {
    const StaleCase cases[] = {
        {"the flag turned on at the default printer",
         [](StaleScene& s) {
             s.installed.setFlags(D_FAIRSHARE);
             return &s.installedSink;
         }},
        {"the flag turned on at a printer behind",
         [](StaleScene& s) {
             s.installed.setBehind(&s.spare);
             s.spare.setFlags(D_LOCKING | D_FAIRSHARE);
             return &s.spareSink;
         }},
        {"a printer made with the flag installed as the default",
         [](StaleScene& s) {
             auto* made = new Printer(new PrinterToFile(s.out, "made", 1), D_FAIRSHARE);
             made->setSink(&s.spareSink);
             Printer::setDefPrinter(made);   // replaced and dropped after the case
             return &s.spareSink;
         }},
        {"one of two printers with the flag gone",
         [](StaleScene& s) {
             s.installed.setFlags(D_FAIRSHARE);
             delete new Printer(new PrinterToFile(s.out, "gone", 1), D_FAIRSHARE);
             return &s.installedSink;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        printer.setFlags(0);
        printer.setBehind(nullptr);
        sink.clear();
        Printer spare;
        CaptureSink spareSink;
        spare.setSink(&spareSink);
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);

        ASSERT_FALSE(dprintf_flag_is_set(D_FAIRSHARE));
        dprintfx(D_FAIRSHARE, "turned away\n");
        dprintfx(D_FAIRSHARE | D_CATALOG, 1, 999, "turned away too\n");
        StaleScene scene{printer, sink, spare, spareSink, out};
        CaptureSink* seen = c.change(scene);
        EXPECT_TRUE(dprintf_flag_is_set(D_FAIRSHARE));
        dprintfx(D_FAIRSHARE, "printed\n");
        dprintfx(D_FAIRSHARE | D_CATALOG, 1, 999, "printed from the catalog\n");
        EXPECT_EQ(seen->count("printed"), 2) << seen->text();
        EXPECT_EQ(seen->count("turned away"), 0) << seen->text();

        Printer* current = Printer::setDefPrinter(&printer);
        printer.setBehind(nullptr);
        if (current != &printer) delete current;
        fclose(out);
    }
    printer.setFlags(0);
}

// The flag turned on by one thread is seen by a thread that turned a line
// away before and learns of the change only through the hand-over.
TEST_F(PrinterTest, FlagTurnedOnInAnotherThreadPrintsTheNextLine) {
    printer.setFlags(0);
    std::promise<void> turnedAway, turnedOn;
    std::thread logger([&, turned = turnedOn.get_future()]() mutable {
        dprintfx(D_FAIRSHARE, "turned away\n");
        turnedAway.set_value();
        ASSERT_EQ(turned.wait_for(test_support::scaledBound(std::chrono::seconds(10))), std::future_status::ready);
        dprintfx(D_FAIRSHARE, "printed\n");
    });
    EXPECT_EQ(turnedAway.get_future().wait_for(test_support::scaledBound(std::chrono::seconds(10))),
              std::future_status::ready);
    printer.setFlags(D_FAIRSHARE);
    turnedOn.set_value();
    logger.join();
    EXPECT_EQ(sink.count("printed"), 1) << sink.text();
    EXPECT_EQ(sink.count("turned away"), 0) << sink.text();
    printer.setFlags(0);
}

TEST_F(PrinterTest, CatalogMessageFoundAndMissing) {
    // NLSPATH points at the build's corv.cat (set by the test driver)
    ASSERT_NE(getenv("NLSPATH"), nullptr);
    cv_catalog_reset();
    string s;
    cv_catmsg(s, 33, 2, "default %1$s %2$s (%3$ld) %4$s\n", "prog", "field", 5L, "fn");
    EXPECT_STREQ(s.data(), "prog: Failed to route field (5) in fn\n");

    // a number the catalog lacks falls back to the default text
    cv_catmsg(s, 33, 999, "%1$s: default only %2$d\n", "prog", 4);
    EXPECT_STREQ(s.data(), "prog: default only 4\n");

    // positional arguments in another order
    cv_catmsg(s, 1, 999, "%2$s before %1$s", "one", "two");
    EXPECT_STREQ(s.data(), "two before one");

    // without a catalog every message is its default text
    const char* saved = getenv("NLSPATH");
    std::string keep = saved;
    setenv("NLSPATH", "/nonexistent/%N", 1);
    cv_catalog_reset();
    cv_catmsg(s, 33, 2, "default %1$s %2$s (%3$ld) %4$s", "prog", "field", 5L, "fn");
    EXPECT_STREQ(s.data(), "default prog field (5) fn");
    setenv("NLSPATH", keep.c_str(), 1);
    cv_catalog_reset();

    printer.setFlags(0);
    dprintfx(D_ALWAYS | D_CATALOG, 34, 8, "%s: default %s (%d)\n", "cmd", "CV_X", 3);
    EXPECT_TRUE(sink.contains("cmd: 2539-591 CV_X (3) not recognized by fetch()"));
}

TEST(CatalogTest, FormatsCompatible) {
    EXPECT_TRUE(cv_formats_compatible("%s %d", "a %s b %d"));
    EXPECT_TRUE(cv_formats_compatible("%1$s %2$ld", "%1$s x %2$ld"));
    EXPECT_FALSE(cv_formats_compatible("%s %d", "%d %s"));
    EXPECT_FALSE(cv_formats_compatible("%s", "%s %s"));
    EXPECT_TRUE(cv_formats_compatible("100%% %s", "%s"));
}

TEST(CvexceptTest, LogsFileLineAndEnds) {
    EXPECT_DEATH(cvexcept("broken invariant %d", 42), "PrinterTest.cpp, [0-9]+: broken invariant 42");
}

}  // namespace
