#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/CvGetOpt.h"

namespace {

// Runs the parser over `words` (the program name first) and renders every
// answer as "letter[=value][:w1,w2]", unknown letters with a "?" after them.
std::vector<std::string> parse(const char* optstring, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    CvGetOpt opts(static_cast<int>(words.size()), argv.data(), optstring);
    std::vector<std::string> out;
    int letter = 0;
    while (opts.next(&letter) != -1) {
        std::string item(1, static_cast<char>(letter));
        if (!opts.known()) item += "?";
        if (opts.value()) item += std::string("=") + opts.value();
        if (opts.listsize() > 0) {
            item += ":";
            for (int i = 0; i < opts.listsize(); ++i) item += std::string(i ? "," : "") + opts.list()[i];
        }
        out.push_back(item);
    }
    return out;
}

struct Case {
    const char* optstring;
    std::vector<std::string> words;
    std::vector<std::string> expected;
};

TEST(CvGetOptTest, OptionKindsAndBareWords) {
    const std::vector<Case> cases = {
        {"lm", {"cvq", "-l", "-m"}, {"l", "m"}},
        {"lm", {"cvq", "-lm"}, {"l", "m"}},
        {"S:", {"cvq", "-S", "user"}, {"S=user"}},
        {"S:", {"cvq", "-Suser"}, {"S=user"}},
        {"S:", {"cvq", "-S"}, {"S"}},
        {"u^h^", {"cvq", "-u", "a", "b", "-h", "x"}, {"u:a,b", "h:x"}},
        {"u^", {"cvq", "-u", "-l"}, {"u", "l?"}},
        {"u^", {"cvq", "-ujoe", "ann"}, {"u:joe,ann"}},
        // a signed first word belongs to a "#" list, not to the options
        {"p#", {"cmd", "-p", "-5", "h.1"}, {"p:-5,h.1"}},
        {"p#", {"cmd", "-p+5", "h.1"}, {"p:+5,h.1"}},
        {"p^", {"cmd", "-p", "-5"}, {"p", "5?"}},
        {"f!%", {"cvq", "-f", "%id", "%o", "-l"}, {"f:%id,%o", "l?"}},
        // words that are no options come back as '@' with the words up to the next option
        {"u^", {"cvq", "h.12", "h.13", "-u", "joe"}, {"@:h.12,h.13", "u:joe"}},
        {"?Hv", {"cvq", "-x", "-?", "w"}, {"x?", "?", "@:w"}},
        {"", {"cvq", "-"}, {"@:-"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.optstring, c.words), c.expected) << c.optstring;
}

TEST(CvGetOptTest, MalformedOptionStringsAreRefused) {
    char* argv[] = {nullptr};
    EXPECT_EQ(CvGetOpt(0, argv, "DX^j^h^u^c^xdspblmr!%f!%wR^WS^").check_valid_optlist(), 0);
    EXPECT_EQ(CvGetOpt(0, argv, "?HvS:").check_valid_optlist(), 0);
    EXPECT_EQ(CvGetOpt(0, argv, ":a").check_valid_optlist(), -1);
    EXPECT_EQ(CvGetOpt(0, argv, "a!x").check_valid_optlist(), -1);
}

}  // namespace
