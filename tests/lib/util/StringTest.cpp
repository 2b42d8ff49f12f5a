#include <gtest/gtest.h>

#include "util/string.h"

namespace {

// Whether the text lives in the object's own buffer.
bool isInline(const string& s) {
    const char* begin = reinterpret_cast<const char*>(&s);
    return s.data() >= begin && s.data() < begin + sizeof(string);
}

TEST(StringTest, TextUpTo23CharactersStaysInsideTheObject) {
    struct Case {
        int length;
        bool inlined;
    };
    const Case cases[] = {{0, true}, {1, true}, {23, true}, {24, false}, {100, false}};
    for (const auto& c : cases) {
        std::string text(static_cast<size_t>(c.length), 'x');
        string s(text.c_str());
        EXPECT_EQ(s.length(), c.length);
        EXPECT_STREQ(s.data(), text.c_str());
        EXPECT_EQ(isInline(s), c.inlined) << c.length;

        string assigned;
        assigned = text.c_str();
        EXPECT_EQ(isInline(assigned), c.inlined) << c.length;
    }
}

TEST(StringTest, ShrinkingBelowTheLimitReturnsInside) {
    string s("a text that is far too long to be kept inline");
    ASSERT_FALSE(isInline(s));
    s = "short";
    EXPECT_TRUE(isInline(s));
    EXPECT_STREQ(s.data(), "short");
}

TEST(StringTest, NotEqualToCText) {
    struct Case {
        const char* text;
        const char* other;
        bool differs;
    };
    const Case cases[] = {
        {"machine01", "machine01", false},
        {"machine01", "machine02", true},
        {"machine01", "machine0", true},
        {"", "", false},
        {"", nullptr, false},          // a null text compares as the empty text
        {"x", nullptr, true},
        {"a text longer than twenty-three", "a text longer than twenty-three", false},
        {"a text longer than twenty-three", "a text longer than twenty-threE", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string(c.text) != c.other, c.differs) << c.text << " vs " << (c.other ? c.other : "null");
    }
}

}  // namespace
