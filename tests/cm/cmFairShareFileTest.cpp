/*
 * Saves a fair-share table to a temporary stream, reads it back through restoreFromFile, and
 * checks what survives and what is refused. SetUp fills one table from two schedds; fileOf writes
 * hand-made files in the stored form and linesOf decodes saved ones. The tests share the fixture's
 * movable clock, which must pass the save time before a restore is accepted, and its log sink,
 * whose text tells one refusal from another.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "FairShareFixture.h"

namespace {

class cmFairShareFileTest : public FairShareFixture {
protected:
    // The base SetUp has to run first, since send and now() come from the fixture. USER_ann gets
    // usage from both schedds, so the record holds 36000.5 + 10 = 36010.5, while GROUP_grp has one
    // small contribution to test that tiny values survive the text form.
    void SetUp() override {
        FairShareFixture::SetUp();
        send(table, "s1", {{"ann", 0, 36000.5, 7.25, now()}, {"grp", 1, 1e-3, 0, now()}});
        send(table, "s2", {{"ann", 0, 10, 0, now()}});
    }

    // A stream holding `lines`, each stored shifted and ended by a line feed.
    static FILE* fileOf(const std::vector<std::string>& lines) {
        // The line feed is written unshifted, because it is what separates the stored lines. The
        // stream comes back rewound, and the caller must close it.
        FILE* f = tmpfile();
        for (const std::string& line : lines) {
            // Going through unsigned char keeps the sum within one byte, wrapping instead of going
            // negative for bytes above 0x7F.
            for (unsigned char c : line) fputc(static_cast<unsigned char>(c + cmFairShareHashtable::kSaveFileShift), f);
            fputc('\n', f);
        }
        rewind(f);
        return f;
    }
    // The stored lines of `f`, unshifted.
    static std::vector<std::string> linesOf(FILE* f) {
        // Reading leaves the stream at its end, so a caller that restores from it afterwards must
        // rewind it again.
        rewind(f);
        // Starts with one open line. Each line feed opens another, so after the final one an empty
        // piece is left over, which the pop_back below removes. A stream with no bytes thus gives
        // no lines.
        std::vector<std::string> lines(1);
        for (int c; (c = fgetc(f)) != EOF;) {
            if (c == '\n')
                lines.emplace_back();
            else
                lines.back() += static_cast<char>(static_cast<unsigned char>(c) - cmFairShareHashtable::kSaveFileShift);
        }
        lines.pop_back();
        return lines;
    }
    // The stream stays open and belongs to the caller. A null result means that the file was
    // refused.
    std::unique_ptr<FairShareHashtable> restore(FILE* f) {
        return cmFairShareHashtable::restoreFromFile(f, "FairShareHashtableWithDataRestoredFromtest");
    }
    // The table in force, as text, to see that a refusal leaves it alone.
    std::string tableText() {
        // Reads the stored values without refreshing them, so taking the text does not itself
        // decay the table and two texts can be compared directly.
        std::string text;
        table.do_for_each([&](const string& key, FairShareData* r) {
            text += key.data() + std::to_string(r->getCpu()) + " " + std::to_string(r->getTimeStamp()) + ";";
        });
        return text;
    }

    cmFairShareHashtable table{"globalCMFairShareHashtable"};
};

TEST_F(cmFairShareFileTest, SaveThenRestoreGivesTheSameNamesTypesAndDecayedUsage) {
    // One time constant passes before the save, so the save has real decay to apply: 36010.5 *
    // e^-1 is about 13247.5 for USER_ann.
    advanceSeconds(kTimeConstant);
    const int64_t save_time = now();
    FILE* f = tmpfile();
    ASSERT_EQ(table.saveToFile(f), 0);
    EXPECT_TRUE(sink.contains("2 records have been saved."));
    const std::vector<std::string> lines = linesOf(f);
    // One line for the time and one for each of the two records.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::to_string(save_time));

    // A restore time equal to the current time is refused, so the clock must move on. The gap also
    // shows that restored records carry the save time and not the time of the restore.
    advanceSeconds(60);
    rewind(f);
    std::unique_ptr<FairShareHashtable> restored = restore(f);
    fclose(f);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->fshName(), string("FairShareHashtableWithDataRestoredFromtest"));
    EXPECT_EQ(restored->count(), 2);
    EXPECT_TRUE(sink.contains("2 records have been restored. errno = 0."));
    for (const char* key : {"USER_ann", "GROUP_grp"}) {
        // The save decayed the table's own records and nothing has refreshed them since, so they
        // still hold the values that were written.
        FairShareData* saved = table.do_find(key);
        FairShareData* back = restored->do_find(key);
        ASSERT_NE(back, nullptr) << key;
        EXPECT_EQ(back->getName(), saved->getName()) << key;
        EXPECT_EQ(back->getType(), saved->getType()) << key;
        EXPECT_EQ(back->getCpu(), saved->getCpu()) << key;   // decayed to the save time, exactly
        EXPECT_EQ(back->getQzu(), saved->getQzu()) << key;
        EXPECT_EQ(back->getTimeStamp(), save_time) << key;
        EXPECT_EQ(back->getIndex(), -1) << key;
        EXPECT_EQ(dynamic_cast<cmFairShareData*>(back), nullptr) << key;   // no schedd contributions
    }
    EXPECT_NEAR(table.do_find("USER_ann")->getCpu(), 36010.5 * std::exp(-1.0), 1e-6);

    // The order merges the restored table into the cleared table as the
    // contribution of the schedd that took it.
    table.clear("FairShareOrderCmd");
    // If s2's old contribution were still in the table, its usage would count twice, as the
    // restored sum already includes it.
    table.receiveNewData("s1", restored.get(), "FairShareOrderOutboundTransaction");
    cmFairShareData* ann = record(table, "USER_ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->getCpu(), restored->do_find("USER_ann")->getCpu());
    // The merge keeps the time of the data, 60 seconds back, so the decay since the save is still
    // to be applied.
    EXPECT_EQ(ann->getTimeStamp(), save_time);
    // Compares pointers: the contribution is the restored record itself, shared and not copied.
    EXPECT_EQ(ann->contributions().do_find("s1"), restored->do_find("USER_ann"));
}

TEST_F(cmFairShareFileTest, AnEmptyTableSavesItsTimeAlone) {
    cmFairShareHashtable empty("empty");
    FILE* f = tmpfile();
    ASSERT_EQ(empty.saveToFile(f), 0);
    EXPECT_EQ(linesOf(f), std::vector<std::string>{std::to_string(now())});
    // Without this second the saved time would equal the current time and be refused.
    advanceSeconds(1);
    rewind(f);
    std::unique_ptr<FairShareHashtable> restored = restore(f);
    fclose(f);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->count(), 0);
    EXPECT_TRUE(sink.contains("0 records have been restored."));
}

TEST_F(cmFairShareFileTest, ALineWithoutQuazelUsageRestoresZero) {
    const int64_t t = now() - 100;
    // The first record stops after the CPU usage, the second has all fields and a number in
    // exponent form. Both keep their values undecayed at the file's time, 100 seconds ago.
    FILE* f = fileOf({std::to_string(t), "ann 0 36000.5", "grp 1 2.5e3 12"});
    std::unique_ptr<FairShareHashtable> restored = restore(f);
    fclose(f);
    ASSERT_NE(restored, nullptr);
    FairShareData* ann = restored->do_find("USER_ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->getCpu(), 36000.5);
    EXPECT_EQ(ann->getQzu(), 0);
    EXPECT_EQ(ann->getTimeStamp(), t);
    EXPECT_EQ(restored->do_find("GROUP_grp")->getQzu(), 12);
}

TEST_F(cmFairShareFileTest, EachRefusalGivesItsMessageAndLeavesTheTableInForce) {
    const std::string past = std::to_string(now() - 100);
    const std::string good = "good 0 1";
    // Each case breaks one thing, except the last, which breaks two to fix the order of the tests.
    // The time 4294967396 is 2^32 + 100: cut to 32 bits it would become 100 and pass as a time in
    // the past, so the message must show it clamped to 2147483647 instead.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* message;
    } cases[] = {
        {"no file line at all", {}, "errno = 0 after first fgets"},
        {"restore time 0", {"0", good}, "restore_timestamp=0 is too large or too small."},
        {"negative restore time", {"-5", good}, "restore_timestamp=-5 is too large or too small."},
        {"restore time now", {std::to_string(now()), good}, "is too large or too small."},
        {"restore time beyond 32 bits", {"4294967396", good}, "restore_timestamp=2147483647 is too large"},
        {"no blank", {past, good, "alice"}, "No space is found in the line. The line format is wrong."},
        {"an empty line", {past, ""}, "No space is found in the line."},
        {"type 2", {past, good, "alice 2 5"}, "fs_type = 2 is incorrect. The line format is wrong."},
        {"type -1", {past, good, "alice -1 5"}, "fs_type = -1 is incorrect."},
        {"line ends after the type", {past, good, "alice 0"},
         "Cant' go beyond the end of the line. The line format is wrong."},
        {"negative CPU usage", {past, good, "alice 0 -3"}, "fs_cpu = -3.000000 is incorrect."},
        {"CPU usage not a number", {past, good, "alice 0 nan"}, "fs_cpu = nan is incorrect."},
        {"negative Quazel usage", {past, good, "alice 0 5 -1"}, "fs_qzu = -1.000000 is incorrect."},
        {"infinite Quazel usage", {past, good, "alice 0 5 inf"}, "fs_qzu = inf is incorrect."},
        {"control character in the name", {past, good, "al\x01ice 0 5"},
         "The entry name must be printable characters. The line format is wrong."},
        {"byte beyond 0x7E in the name", {past, good, "al\x7F" "ice 0 5"}, "must be printable characters."},
        // The numbers are tested before the name.
        {"bad name and negative CPU usage", {past, "al\x01ice 0 -1"}, "fs_cpu = -1.000000 is incorrect."},
    };
    const std::string in_force = tableText();
    for (const Case& c : cases) {
        // Messages of the previous case would otherwise satisfy the searches and spoil the count
        // of warnings.
        sink.clear();
        FILE* f = fileOf(c.lines);
        EXPECT_EQ(restore(f), nullptr) << c.what;
        fclose(f);
        EXPECT_TRUE(sink.contains(c.message)) << c.what << "\n" << sink.text();
        EXPECT_EQ(sink.count("FAIRSHARE_WARNING"), 1) << c.what;
        EXPECT_FALSE(sink.contains("records have been restored")) << c.what;
        // What was read before the bad line is destroyed with the table.
        if (c.lines.size() > 2) {
            // Cases of three lines have the good record in the second, so it was already built
            // when the third was refused. Its destructor line shows that the half-filled table was
            // freed.
            EXPECT_TRUE(sink.contains("FAIRSHARE: USER_good: Destructor called.")) << c.what;
        }
        EXPECT_EQ(tableText(), in_force) << c.what;
    }
    // A null stream is refused as well, without a crash.
    EXPECT_EQ(restore(nullptr), nullptr);
}

// A stream whose writes report nothing written and leave errno alone.
ssize_t writeNothing(void*, const char*, size_t) { return 0; }

TEST_F(cmFairShareFileTest, AShortWriteIsAnError) {
    // A missing stream gives -1, which cannot be confused with the positive errno values returned
    // for failed writes.
    EXPECT_EQ(table.saveToFile(nullptr), -1);

    // Only the write hook is set; the zeroed rest leaves the stream with default behaviour for
    // reading, seeking and closing.
    cookie_io_functions_t io{};
    io.write = writeNothing;
    FILE* shortWrite = fopencookie(nullptr, "w", io);
    ASSERT_NE(shortWrite, nullptr);
    // The hook sets no errno, so with errno at 0 the save must supply EIO itself. Returning the
    // bare errno would report the lost data as success.
    errno = 0;
    EXPECT_EQ(table.saveToFile(shortWrite), EIO);
    EXPECT_TRUE(sink.contains("FAIRSHARE_WARNING: int cmFairShareHashtable::saveToFile(FILE*): errno = 5 after fflush"));
    fclose(shortWrite);

    // Writes to this Linux device fail with ENOSPC, so here the system's own errno must come
    // through. The step is skipped where the device cannot be opened.
    FILE* full = fopen("/dev/full", "w");
    if (full) {
        EXPECT_EQ(table.saveToFile(full), ENOSPC);
        fclose(full);
    }
}

}  // namespace
