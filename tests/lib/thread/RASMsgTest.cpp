/*
 * Builds RASMsg records through their setters, renders them with toString() and reads the text
 * back with the splitters of RASRecord.h. The reader undoes the escapes on its own, so a slip in
 * escaping or field order surfaces as a wrong field. Each test asserts the field count before it
 * compares fields by their position in Field.
 */
#include "thread/RASMsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RASRecord.h"

namespace {

// Follows the order of the rendered fields, so an entry added in the middle shifts the index of
// those after it. F_COUNT stays last and equals the 16 fields of a record.
enum Field { F_TYPE, F_EVENT, F_OCCURRED, F_LOGGED, F_NODE, F_REPORTER, F_SUBJECT, F_MESSAGE,
             F_DETAIL, F_RAW, F_STEP, F_TAG1, F_TAG2, F_TID, F_FUNCTION, F_LINE, F_COUNT };

TEST(RASMsgTest, RendersEveryFieldInOrderOnOneLine) {
    RASMsg m(RAS_ERROR);
    m.setEventID("CV%06d", 1003);
    m.setNode("%s", "node7");
    m.setReporter("%s:%s", "old", "reporter");
    m.setReporter("%s on %s", "Corv_negotiator", "cm1");
    m.setSubject("State of step %s changed", "s1.0");
    m.setMsg("msg %d", 5);
    m.setDetail(">:first");
    m.appendDetail(">>:%s", "second");
    m.appendRawData("raw");
    m.setJobStepID("s1.0");
    m.setTag1("t1");
    m.setTag2("t2");
    m.setTimeOccurred(1700000000);
    m.setFuncInfo("void f()", 17);

    const string& text = m.toString();
    // splitRecords also accepts a last record without a newline, so the terminator is checked
    // here.
    ASSERT_EQ(text[text.length() - 1], '\n');
    std::vector<std::string> records = rastest::splitRecords(text.data());
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> f = rastest::splitFields(records[0]);
    ASSERT_EQ(f.size(), static_cast<size_t>(F_COUNT));
    EXPECT_EQ(f[F_TYPE], "ERROR");
    EXPECT_EQ(f[F_EVENT], "CV001003");
    EXPECT_EQ(f[F_OCCURRED], "1700000000");
    EXPECT_FALSE(f[F_LOGGED].empty());
    EXPECT_EQ(f[F_NODE], "node7");
    EXPECT_EQ(f[F_REPORTER], "Corv_negotiator on cm1");
    EXPECT_EQ(f[F_SUBJECT], "State of step s1.0 changed");
    EXPECT_EQ(f[F_MESSAGE], "msg 5");
    EXPECT_EQ(f[F_DETAIL], ">:first>>:second");
    EXPECT_EQ(f[F_RAW], "raw");
    EXPECT_EQ(f[F_STEP], "s1.0");
    EXPECT_EQ(f[F_TAG1], "t1");
    EXPECT_EQ(f[F_TAG2], "t2");
    EXPECT_EQ(f[F_FUNCTION], "void f()");
    EXPECT_EQ(f[F_LINE], "17");
}

TEST(RASMsgTest, UnsetTextsRenderEmptyAndFunctionIsKeptWithoutANewOne) {
    RASMsg m(RAS_TRACE);
    m.setFuncInfo("g", 3);
    // A null name keeps "g", yet the line number still moves from 3 to 9.
    m.setFuncInfo(nullptr, 9);
    std::vector<std::string> f = rastest::splitFields(rastest::splitRecords(m.toString().data())[0]);
    ASSERT_EQ(f.size(), static_cast<size_t>(F_COUNT));
    EXPECT_EQ(f[F_TYPE], "TRACE");
    EXPECT_EQ(f[F_SUBJECT], "");
    EXPECT_EQ(f[F_DETAIL], "");
    EXPECT_EQ(f[F_FUNCTION], "g");
    EXPECT_EQ(f[F_LINE], "9");
}

// A field's text must never end its record or shift the fields after it.
TEST(RASMsgTest, FieldTextCannotForgeFieldsOrRecords) {
    // Left unescaped, "a|b" in both fields would give 18 fields instead of 16, and a trailing
    // backslash would swallow the separator after it.
    const char* texts[] = {
        "a|b",
        "line\nERROR|CV9|0|0|evil|x|y|z|||||||f|1",
        "back\\slash\\|still one",
        "cr\rtab\tbell\x07 del\x7f",
        "trailing backslash\\",
        "\n\n|",
    };
    for (const char* t : texts) {
        RASMsg m(RAS_INFO);
        m.setSubject("%s", t);
        m.setDetail("%s", t);
        const string& text = m.toString();
        std::vector<std::string> records = rastest::splitRecords(text.data());
        ASSERT_EQ(records.size(), 1u) << t;
        std::vector<std::string> f = rastest::splitFields(records[0]);
        ASSERT_EQ(f.size(), static_cast<size_t>(F_COUNT)) << t;
        EXPECT_EQ(f[F_SUBJECT], t);
        EXPECT_EQ(f[F_DETAIL], t);
        // The message lies between subject and detail, so text spilling out of the subject would
        // land here.
        EXPECT_EQ(f[F_MESSAGE], "");
    }
}

}  // namespace
