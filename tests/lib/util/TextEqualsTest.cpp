#include <gtest/gtest.h>

#include <string_view>

#include "util/TextEquals.h"
#include "util/string.h"

namespace {

string with_nul_after(const char* head, const char* tail) {
    string s;
    s.sprintf("%s%c%s", head, '\0', tail);
    return s;
}

// reads_as answers what comparing with the C text answers, for texts of
// every length around the word's: shorter, a prefix, the word, longer, the
// word with a NUL after it, and texts that differ in one place only.
TEST(TextEqualsTest, AStringReadsAsAWordExactlyWhenItComparesEqualToIt) {
    struct Case {
        string text;
        std::string_view word;
        bool reads;
    };
    const Case cases[] = {
        {string("exclusive"), "exclusive", true},
        {string("general"), "exclusive", false},
        {string("exclusiv"), "exclusive", false},
        {string("exclusives"), "exclusive", false},
        {string("xexclusive"), "exclusive", false},
        {string("exclusivf"), "exclusive", false},
        {string("Exclusive"), "exclusive", false},
        {with_nul_after("exclusive", "x"), "exclusive", true},
        {with_nul_after("exclu", "sive"), "exclusive", false},
        {string(""), "exclusive", false},
        {string(""), "", true},
        {string("a"), "", false},
        {with_nul_after("", "a"), "", true},
        {string("free_paging_space_plus_free_real_memory"), "free_paging_space_plus_free_real_memory", true},
        {string("free_paging_space_plus_free_real_memorz"), "free_paging_space_plus_free_real_memory", false},
        {string("free_paging_space"), "free_paging_space_plus_free_real_memory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.data()) + " / " + std::string(c.word));
        const std::string word(c.word);
        EXPECT_EQ(reads_as(c.text, c.word), c.reads);
        EXPECT_EQ(c.text == word.c_str(), c.reads);   // the comparison it stands for
    }
}

}  // namespace
