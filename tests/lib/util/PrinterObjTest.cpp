/*
 * Checks printers, which select messages by a flag word, and the output objects that write them to
 * a stream or a file. dprintfx hands a message to the default printer, which compares the mask
 * with its flags before its object writes the text; a printer set behind it judges the same
 * message by its own flags. The default printer is shared by the process, so each test that
 * replaces it puts the old one back while its own still lives.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "util/string.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The flush comes first so that buffered text is read too. `c` is an int because a byte of 0xff
// must stay distinct from EOF.
std::string streamText(FILE* f) {
    fflush(f);
    rewind(f);
    std::string out;
    for (int c = fgetc(f); c != EOF; c = fgetc(f)) out.push_back(static_cast<char>(c));
    return out;
}

// An output object that reports its own destruction.
class WatchedPrinterToFile : public PrinterToFile {
public:
    WatchedPrinterToFile(FILE* f, bool* gone) : PrinterToFile(f, nullptr, 1), gone_(gone) {}
    ~WatchedPrinterToFile() override { *gone_ = true; }

private:
    // Not owned: the flag must outlive the object, whose destructor writes to it.
    bool* gone_;
};

class PrinterObjTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/printerobj.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        stream = tmpfile();
        ASSERT_NE(stream, nullptr);
    }
    void TearDown() override {
        fclose(stream);
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string dir;
    FILE* stream = nullptr;
};

struct PrintCase {
    uint64_t printer_flags;
    uint64_t mask;
    const char* text;
    const char* written;  // what reaches the stream
};

// Messages go through the object as they stand, filtered by the printer's
// flag word: no time stamp, no line break added.
TEST_F(PrinterObjTest, PrinterWritesThroughItsObject) {
    // With flags 1 or 0x80000000 a D_ALWAYS message passes; D_LOCKING is dropped under 1 and
    // passes once the word holds it.
    const PrintCase cases[] = {
        {1, D_ALWAYS, "plain line\n", "plain line\n"},
        {1, D_ALWAYS | D_CATALOG | 0x2, "catalog form\n", "catalog form\n"},
        {1, D_LOCKING, "locking line\n", ""},
        {0x80000000, D_ALWAYS, "no break", "no break"},
        {D_LOCKING, D_LOCKING, "enabled\n", "enabled\n"},
    };
    for (const PrintCase& c : cases) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        {
            Printer printer(new PrinterToFile(f, nullptr, 1), c.printer_flags);
            Printer* old = Printer::setDefPrinter(&printer);
            dprintfx(c.mask, "%s", c.text);
            // Done inside the block, since the printer is destroyed at its end and must not stay
            // the default.
            Printer::setDefPrinter(old);
        }
        // The stream is still open after the printer and its object are gone; the test closes it.
        EXPECT_EQ(streamText(f), c.written) << c.text;
        fclose(f);
    }
}

TEST_F(PrinterObjTest, WriteCountsCharactersAndStopsWhenDisabled) {
    PrinterToFile out(stream, "file", 0);
    EXPECT_STREQ(out.getName(), "file");
    EXPECT_EQ(out.get_fp(), stream);
    EXPECT_EQ(out.dcopy("anything"), -1);
    // The answer is the number of characters written, 12 here, and 0 once printing is disabled.
    EXPECT_EQ(out.dprintfx(new string("twelve chars")), 12);
    out.disablePrint();
    EXPECT_EQ(out.dprintfx(new string("dropped")), 0);
    EXPECT_EQ(streamText(stream), "twelve chars");
}

TEST_F(PrinterObjTest, OpenAppendsToAFileButNotThroughALink) {
    const std::string path = dir + "/log";
    {
        // The block closes this stream, so "before" is in the file when the object opens it to
        // append.
        std::ofstream(path) << "before\n";
    }
    PrinterToFile out(stream, nullptr, 1);
    ASSERT_EQ(out.open(path.c_str()), 0);
    out.dprintfx(new string("after\n"));
    // Nothing is flushed here, so the text must have reached the file by the time dprintfx
    // returns.
    EXPECT_EQ(readAll(path), "before\nafter\n");
    EXPECT_EQ(streamText(stream), "");

    const std::string link = dir + "/link";
    // The link leads to the log that was just opened without trouble, so the refusal can only come
    // from the link itself.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(out.open(link.c_str()), -1);
    EXPECT_EQ(out.open((dir + "/missing/log").c_str()), -1);
    // Both failed opens leave the earlier file in use, and this line lands there.
    out.dprintfx(new string("still here\n"));
    EXPECT_EQ(readAll(path), "before\nafter\nstill here\n");
}

TEST_F(PrinterObjTest, StandardStreamObjectsKeepTheirStream) {
    PrinterToStdout out;
    PrinterToStderr err;
    EXPECT_STREQ(out.getName(), "stdout");
    EXPECT_STREQ(err.getName(), "stderr");
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_EQ(err.get_fp(), stderr);
    // open answers success but changes nothing: the stream stays stdout and no file is made.
    EXPECT_EQ(out.open((dir + "/log").c_str()), 0);
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_NE(access((dir + "/log").c_str(), F_OK), 0);
    out.setName("renamed");
    EXPECT_STREQ(out.getName(), "renamed");
}

// Two printers may share an object; it goes with the last of them.
TEST_F(PrinterObjTest, ObjectLivesAsLongAsAPrinterHoldsIt) {
    bool gone = false;
    auto* shared = new WatchedPrinterToFile(stream, &gone);
    auto* first = new Printer(shared, 1);
    {
        Printer second(shared, 1);
        // The first printer goes while the second still holds the object, which must then survive
        // and keep writing.
        delete first;
        EXPECT_FALSE(gone);
        second.write(D_ALWAYS, "through the second\n");
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(streamText(stream), "through the second\n");
}

// A printer of severe messages in front of a log: each of the two writes
// what its own flags select, so the log keeps its categories and the front
// prints only what is always printed.
TEST_F(PrinterObjTest, APrinterInFrontOfAnotherPassesEveryLineOn) {
    struct Case {
        uint64_t mask;
        bool in_front, behind;
    };
    const Case cases[] = {
        {D_ALWAYS, true, true},
        {D_ALWAYS | D_CATALOG, true, true},
        {D_CM, false, true},
        {D_LOCKING, false, false},
    };
    Printer front(new PrinterToFile(stream, nullptr, 1), 0x80000000);
    Printer log;
    CaptureSink logged;
    log.setSink(&logged);
    // The log is given D_CM alone, yet the cases expect it to take D_ALWAYS messages as well.
    log.setFlags(D_CM);
    front.setBehind(&log);
    Printer* old = Printer::setDefPrinter(&front);
    std::string expected_in_front;
    for (const Case& c : cases) {
        // Emptied for each case, so that `contains` speaks of this message only. The stream is
        // read once at the end instead, which is why its expected text grows from case to case.
        logged.clear();
        const std::string text = "mask " + std::to_string(c.mask) + "\n";
        // The question is answered for both printers together: D_CM counts as set although the
        // front does not print it, or a caller that asks first would skip a line the log wants.
        EXPECT_EQ(dprintf_flag_is_set(c.mask), c.in_front || c.behind) << text;
        dprintfx(c.mask, "%s", text.c_str());
        if (c.in_front) expected_in_front += text;
        EXPECT_EQ(logged.contains(text.c_str()), c.behind) << text;
    }
    // Alone again, the front printer no longer asks for the log's categories.
    front.setBehind(nullptr);
    logged.clear();
    EXPECT_FALSE(dprintf_flag_is_set(D_CM));
    dprintfx(D_CM, "after\n");
    Printer::setDefPrinter(old);
    EXPECT_TRUE(logged.lines().empty());
    EXPECT_EQ(streamText(stream), expected_in_front);
}

}  // namespace
