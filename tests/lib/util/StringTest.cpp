#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/string.h"

namespace {

// Whether the text lives in the object's own buffer.
bool isInline(const string& s) {
    const char* begin = reinterpret_cast<const char*>(&s);
    return s.data() >= begin && s.data() < begin + sizeof(string);
}

// A string is 16 bytes: the daemons hold some hundred of them per job step.
TEST(StringTest, TextUpTo11CharactersStaysInsideTheObjectOf16Bytes) {
    EXPECT_EQ(sizeof(string), 16u);
    // A heap text's address sits where an address may: leak checkers find it.
    EXPECT_EQ(alignof(string), alignof(char*));
    struct Case {
        int length;
        bool inlined;
    };
    const Case cases[] = {{0, true}, {1, true}, {11, true}, {12, false}, {19, false}, {100, false}};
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

// Every operation that builds a text on either side of the inside limit, from
// texts inside or on the heap, and from the string's own text.
TEST(StringTest, OperationsAcrossTheInsideLimitKeepTheText) {
    const std::string shortText = "node01";
    const std::string longText = "a text that is far too long to be kept inline";
    struct Case {
        const char* what;
        std::function<string()> make;
        std::string expected;
    };
    const Case cases[] = {
        {"append short to short",
         [&] {
             string s(shortText.c_str());
             s += ".x";
             return s;
         },
         shortText + ".x"},
        {"append crossing the limit",
         [&] {
             string s("0123456789");
             s += "0123456789";
             return s;
         },
         "01234567890123456789"},
        {"append to itself on the heap",
         [&] {
             string s(longText.c_str());
             s += s;
             return s;
         },
         longText + longText},
        {"assign its own tail",
         [&] {
             string s(longText.c_str());
             s = s.data() + 40;
             return s;
         },
         longText.substr(40)},
        {"strip a heap text to inside",
         [&] {
             string s("    padded text around here     ");
             s.strip();
             return s;
         },
         "padded text around here"},
        {"upper case on the heap",
         [&] {
             string s(longText.c_str());
             s.to_upper();
             return s;
         },
         "A TEXT THAT IS FAR TOO LONG TO BE KEPT INLINE"},
        {"sprintf inside",
         [] {
             string s;
             s.sprintf("%d-%s", 7, "x");
             return s;
         },
         "7-x"},
        {"sprintf on the heap",
         [] {
             string s("old");
             s.sprintf("%s/%040d", "dir", 5);
             return s;
         },
         "dir/" + std::string(39, '0') + "5"},
        {"replace growing past the limit",
         [] {
             string s("a.b");
             s.replace(".", "-a-longer-middle-part-");
             return s;
         },
         "a-a-longer-middle-part-b"},
        {"move a heap text",
         [&] {
             string from(longText.c_str());
             string to(static_cast<string&&>(from));
             return to;
         },
         longText},
        {"move-assign a heap text over a heap text",
         [&] {
             string from(longText.c_str());
             string to("another text on the heap for a while");
             to = static_cast<string&&>(from);
             return to;
         },
         longText},
    };
    for (const Case& c : cases) {
        const string got = c.make();
        EXPECT_STREQ(got.data(), c.expected.c_str()) << c.what;
        EXPECT_EQ(got.length(), static_cast<int>(c.expected.size())) << c.what;
        EXPECT_EQ(isInline(got), c.expected.size() < static_cast<size_t>(string::kInline)) << c.what;
    }
}

TEST(StringTest, AMovedHeapTextLeavesItsSourceEmpty) {
    string from("a text that is far too long to be kept inline");
    const char* heap = from.data();
    string to(static_cast<string&&>(from));
    EXPECT_EQ(to.data(), heap);
    EXPECT_STREQ(from.data(), "");
    EXPECT_EQ(from.length(), 0);
}

}  // namespace
