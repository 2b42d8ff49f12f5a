/*
 * Checks that a small string type keeps the right text and length whether the characters sit
 * inside the object or on the heap. Storage is judged by address: isInline looks at where the text
 * pointer lies, and expectText combines that with the text and the length. The tables of
 * operations hold functions that build a string, so each case runs on fresh objects and its result
 * goes through expectText, with std::string giving most of the longer expected texts. The
 * remaining tests look directly at size, comparison, shrinking and the state a move leaves behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/string.h"

namespace {

// Whether the text lives in the object's own buffer.
bool isInline(const string& s) {
    // The string has to come in by reference, since a copy would have another address. Its own
    // bytes run from begin up to, but not including, begin + sizeof(string); a heap text's pointer
    // falls outside that range.
    const char* begin = reinterpret_cast<const char*>(&s);
    return s.data() >= begin && s.data() < begin + sizeof(string);
}

// `got` spells `expected`, with its length, inside the object exactly when
// short enough.
void expectText(const string& got, const std::string& expected, const char* what) {
    // A C text comparison stops at the first NUL, so the stored length is checked apart from it.
    // These are EXPECTs, so one bad case still lets the rest of a table run.
    EXPECT_STREQ(got.data(), expected.c_str()) << what;
    EXPECT_EQ(got.length(), static_cast<int>(expected.size())) << what;
    // The bound is strict: the table of lengths below has 11 inside and 12 on the heap, which
    // makes kInline 12. The check works both ways, so a short text left on the heap fails too.
    EXPECT_EQ(isInline(got), expected.size() < static_cast<size_t>(string::kInline)) << what;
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
    // 11 and 12 are the two sides of the limit; 0 checks that an empty text needs no heap either.
    const Case cases[] = {{0, true}, {1, true}, {11, true}, {12, false}, {19, false}, {100, false}};
    for (const auto& c : cases) {
        std::string text(static_cast<size_t>(c.length), 'x');
        string s(text.c_str());
        EXPECT_EQ(s.length(), c.length);
        EXPECT_STREQ(s.data(), text.c_str());
        EXPECT_EQ(isInline(s), c.inlined) << c.length;

        // Assignment to an existing empty string has to choose the same storage as construction
        // from the text does.
        string assigned;
        assigned = text.c_str();
        EXPECT_EQ(isInline(assigned), c.inlined) << c.length;
    }
}

TEST(StringTest, ShrinkingBelowTheLimitReturnsInside) {
    string s("a text that is far too long to be kept inline");
    // Stops the test here if the text did not start on the heap, because the checks after the
    // assignment would then prove nothing about coming back inside.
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
    // Rows differ in the last character, by a missing last character, or only in case, so the
    // comparison must run to the end of both texts and tell capitals apart.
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
        // Returns the string by value, so the text must also survive being handed out of the
        // function.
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
             // Source and destination are one heap text of 45 characters growing to 90, so the
             // characters to add must still be readable once the room for them is found.
             s += s;
             return s;
         },
         longText + longText},
        {"assign its own tail",
         [&] {
             string s(longText.c_str());
             // The source points into the string's own heap text. Only 5 of the 45 characters
             // remain, "nline", so the result belongs inside the object, and the tail must be
             // copied before the heap text is given up.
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
             // The string starts as "old" to show that sprintf replaces the text instead of adding
             // to it. The result has 44 characters: "dir/" and a number padded with zeros to 40.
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
             // The cast to an rvalue reference selects the move constructor, as std::move would.
             string to(static_cast<string&&>(from));
             return to;
         },
         longText},
        {"move-assign a heap text over a heap text",
         [&] {
             string from(longText.c_str());
             string to("another text on the heap for a while");
             // The target already owns a heap text when it takes over the other one; the result
             // must be the source's text alone.
             to = static_cast<string&&>(from);
             return to;
         },
         longText},
    };
    for (const Case& c : cases) expectText(c.make(), c.expected, c.what);
}

// Every way of appending, from inside or heap texts to inside or heap texts,
// from the string's own text (whole or part, which moves when the heap text
// grows), and of nothing.
TEST(StringTest, AppendsAcrossTheInsideLimitKeepTheText) {
    const std::string longText = "a text that is far too long to be kept inline";
    struct Case {
        const char* what;
        std::function<string()> make;
        std::string expected;
    };
    // The limit is met from both sides: 5 + 6 characters make 11 and stay inside, 5 + 7 make 12
    // and go to the heap, and one character added to 11 crosses as well.
    const Case cases[] = {
        {"empty to empty", [] { return string() += ""; }, ""},
        {"null text", [] { return string("abc") += static_cast<const char*>(nullptr); }, "abc"},
        {"nothing of a count", [] { return string("abc").append("def", 0); }, "abc"},
        {"part of a text", [] { return string("abc").append("defgh", 2); }, "abcde"},
        {"to exactly the last inside length", [] { return string("01234") += "567890"; }, "01234567890"},
        {"to exactly the first heap length", [] { return string("01234") += "5678901"; }, "012345678901"},
        {"inside onto heap", [&] { return string(longText.c_str()) += "!"; }, longText + "!"},
        {"heap onto empty", [&] { return string() += string(longText.c_str()); }, longText},
        {"a character inside", [] { return string("ab") += 'c'; }, "abc"},
        {"a character crossing the limit", [] { return string("01234567890") += 'x'; }, "01234567890x"},
        {"a NUL character adds nothing", [] { return string("ab") += '\0'; }, "ab"},
        {"itself inside", [] {
             string s("abc");
             // Here the text doubles within the same inside buffer. The first character added
             // overwrites the NUL that ended the source, so a copy that looked for that NUL as it
             // went would not find its end.
             s += s;
             return s;
         }, "abcabc"},
        {"itself crossing the limit", [] {
             string s("abcdefg");
             s += s;
             return s;
         }, "abcdefgabcdefg"},
        {"its own tail on the heap", [&] {
             string s(longText.c_str());
             s.append(s.data() + 40, 5);
             return s;
         }, longText + longText.substr(40, 5)},
        {"itself on the heap many times", [] {
             string s("0123456789abcdef");
             // Six doublings take 16 characters to 1024, each with the string as its own source.
             for (int i = 0; i < 6; ++i) s += s;
             return s;
         }, [] {
             // This function is called on the spot by the parentheses after it, so the row stores
             // the finished std::string as its expected text.
             std::string t = "0123456789abcdef";
             for (int i = 0; i < 6; ++i) t += t;
             return t;
         }()},
        {"a text built one character at a time", [] {
             string s;
             // The 12th character leaves the object; the ones after it keep growing a heap text.
             for (int i = 0; i < 300; ++i) s += static_cast<char>('a' + i % 26);
             return s;
         }, [] {
             std::string t;
             for (int i = 0; i < 300; ++i) t += static_cast<char>('a' + i % 26);
             return t;
         }()},
        {"sum of a C text and a heap text", [&] { return "<" + string(longText.c_str()); }, "<" + longText},
        {"sum of a heap text and a C text", [&] { return string(longText.c_str()) + ">"; }, longText + ">"},
        {"sum of two inside texts", [] { return string("abc") + string("def"); }, "abcdef"},
        {"sum with a null text", [] { return string("abc") + static_cast<const char*>(nullptr); }, "abc"},
    };
    for (const Case& c : cases) expectText(c.make(), c.expected, c.what);
}

// Appending a list of texts at once gives what appending them one by one
// gives, on either side of the inside limit and onto the string itself.
TEST(StringTest, AppendingAListGivesTheTextsInOrder) {
    const char* longText = "a text that is far too long to be kept inline";
    struct Case {
        const char* what;
        const char* start;
        std::vector<const char*> parts;
        bool self;   // the string itself appended after the parts
    };
    const Case cases[] = {
        {"no parts", "abc", {}, false},
        {"empty parts only", "abc", {"", ""}, false},
        {"inside result", "ab", {"c", "", "de"}, false},
        {"crossing the limit", "abcdef", {"ghi", "jkl"}, false},
        {"onto a heap text", longText, {"x", longText}, false},
        {"onto empty", "", {longText, "y"}, false},
        {"itself inside", "abc", {}, true},
        {"itself crossing the limit", "abcdefg", {"-"}, true},
        {"itself on the heap", longText, {"-"}, true},
    };
    for (const Case& c : cases) {
        // append_all takes an array of string objects, so the C texts are converted first, and the
        // array holds both inside and heap texts where a row mixes them.
        std::vector<string> parts(c.parts.begin(), c.parts.end());
        std::string expected = c.start;
        for (const char* p : c.parts) expected += p;
        string got(c.start);
        // With no parts the call is skipped, so append_all is not run with a count of zero in this
        // test.
        if (!parts.empty()) got.append_all(parts.data(), static_cast<int>(parts.size()));
        if (c.self) {
            // Doubling comes after the parts are added, so "abcdefg" with "-" gives
            // "abcdefg-abcdefg-", 16 characters.
            expected += expected;
            // The string is passed as a list of one whose only element is also the destination, so
            // its length changes while it is being read as a source.
            got.append_all(&got, 1);
        }
        expectText(got, expected, c.what);
    }
}

TEST(StringTest, AMovedHeapTextLeavesItsSourceEmpty) {
    string from("a text that is far too long to be kept inline");
    // Taken before the move, since afterwards the source no longer points at this text.
    const char* heap = from.data();
    string to(static_cast<string&&>(from));
    // The same address shows that the heap text itself changed owner and was not copied.
    EXPECT_EQ(to.data(), heap);
    // The source must still be a readable empty string, and it must have let go of the heap text,
    // because both objects are destroyed at the end of the test.
    EXPECT_STREQ(from.data(), "");
    EXPECT_EQ(from.length(), 0);
}

}  // namespace
