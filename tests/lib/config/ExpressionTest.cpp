/*
 * Checks the expression language from text to value: scanning a "name = expression" statement,
 * evaluating it against contexts, printing it back, and storing statements that other statements
 * refer to. The fixture supplies two table contexts that stand for a machine and a step, and an
 * owning wrapper frees each scanned tree. The evaluation tables look at the return code and the
 * output variable separately, since a failed evaluation must leave the output alone. The scanner
 * tests pair each bad text with a piece of its message and also try the limits themselves. The
 * final test uses the C-style interface, where results are elements that the caller frees.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/Expression.h"
#include "config/ExpressionContext.h"
#include "sdo/Context.h"
#include "sdo/FloatElement.h"
#include "sdo/Int64Element.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"

namespace {

// A context whose variables are a fixed table; names match without regard
// to case, as the machine and step bindings do.
class TableContext : public Context {
public:
    // Takes over the elements passed in; the destructor gives them back with deallocate().
    TableContext(std::initializer_list<std::pair<const char*, Element*>> vars) : vars(vars) {}
    ~TableContext() override {
        for (auto& v : vars) v.second->deallocate();
    }
    // Hands out a copy, so the table's own element stays valid for further lookups and is given
    // back once, by the destructor. A null result means the name is unknown here, which lets a
    // later context supply it.
    Element* fetch(const char* name) override {
        for (auto& v : vars)
            if (stricmp(v.first, name) == 0) return v.second->copy();
        return nullptr;
    }

private:
    std::vector<std::pair<const char*, Element*>> vars;
};

// Owns the tree that scan() returns. Copying is ruled out because two destructors would free the
// same tree. After a failed scan e is null, which free_expr accepts, so the syntax error tests can
// use it too.
struct Expr {
    explicit Expr(const std::string& text) : e(scan(text.c_str())) {}
    ~Expr() { free_expr(e); }
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;
    EXPR* e;
};

// A value that no table row expects, so an output variable that still holds it was not written.
constexpr int kUnset = -12345;
constexpr int kCannot = -1;  // marks "cannot be evaluated yet" in the tables

class ExpressionTest : public ::testing::Test {
protected:
    // Memory is in both contexts with different values, so a result shows which context answered
    // first. Disk does not fit in 32 bits, and Quote holds a quotation mark that the expression
    // text has to escape.
    TableContext machine{{"Arch", new StringElement("x86_64")},
                         {"OpSys", new StringElement("Linux")},
                         {"Machine", new StringElement("node1.cluster")},
                         {"Memory", new IntegerElement(2048)},
                         {"LoadAvg", new FloatElement(0.5)},
                         {"Disk", new Int64Element(5000000000L)},
                         {"Quote", new StringElement("a\"b")}};
    TableContext step{{"Memory", new IntegerElement(99)},
                      {"UserPrio", new IntegerElement(10)},
                      {"step1", new IntegerElement(0)},
                      {"step2", new IntegerElement(3)}};
};

// Boolean evaluation with (machine, step) as the contexts; `value` is 0 or
// 1, or kCannot for "cannot be evaluated yet".
TEST_F(ExpressionTest, BooleanTable) {
    // Comparisons yield numbers and bind tighter than equality: 1 < 2 == 1 is (1 < 2) == 1, hence
    // 1, while 1 < (2 == 1) would be 0. An operand without a truth value, such as a text or an
    // unknown name, makes the result undecided unless the other side of && or || settles it: Arch
    // || 1 is 1 because of the right side.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"REQUIREMENTS = (Arch == \"x86_64\") && (Memory >= 1024)", 1},
        {"REQUIREMENTS = (Arch == \"x86_64\") && (Memory >= 4096)", 0},
        {"R = Arch == \"X86_64\"", 0},  // texts compare with regard to case
        {"R = OpSys != \"AIX\"", 1},
        {"R = arch == \"x86_64\"", 1},  // names do not
        {"R = Machine == \"node1.cluster\" || Machine == \"node2.cluster\"", 1},
        {"R = Quote == \"a\\\"b\"", 1},
        {"R = UserPrio > 5 && LoadAvg < 1", 1},
        {"R = 1 < 2.5", 1},
        {"R = 3 == 3.0", 1},
        {"R = Disk > 4000000000", 1},
        {"DEPENDENCY = (step1 == 0)", 1},
        {"DEPENDENCY = (step1 == 0 && step2 == 0)", 0},
        {"R = !(Memory > 1)", 0},
        {"R = ! Memory == 2048", 0},  // ! binds looser than ==
        {"R = !!Memory", 1},
        {"R = TRUE", 1},
        {"R = false", 0},
        {"R = 1 < 2 == 1", 1},
        {"R = Memory", 1},
        {"R = 0.0", 0},
        // cannot be evaluated yet
        {"R = Unknown > 1", kCannot},
        {"R = Arch < \"z\"", kCannot},
        {"R = Arch == 1", kCannot},
        {"R = Memory == \"2048\"", kCannot},
        {"R = Arch", kCannot},
        {"R = 1 / 0 > 0", kCannot},
        {"R = !Arch", kCannot},
        // && and || decide when either side decides
        {"R = Unknown > 1 || Memory > 1", 1},
        {"R = Memory > 1 || Unknown > 1", 1},
        {"R = Unknown > 1 && Memory < 1", 0},
        {"R = Unknown > 1 && Memory > 1", kCannot},
        {"R = Unknown > 1 || Memory < 1", kCannot},
        {"R = Arch || 1", 1},
    };
    for (const auto& c : cases) {
        Expr x(c.text);
        ASSERT_NE(x.e, nullptr) << c.text << ": " << scan_error();
        int v = kUnset;
        // The machine comes first, so Memory is 2048 here and not the step's 99.
        const int rc = evaluate_bool(x.e, &v, &machine, &step);
        // kCannot is just a mark in the table; the outcome it stands for is a negative return
        // code, not a value of -1.
        if (c.value == kCannot) {
            EXPECT_LT(rc, 0) << c.text;
            EXPECT_EQ(v, kUnset) << c.text << ": the value is left alone";
        } else {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST_F(ExpressionTest, IntegerAndFloatTable) {
    // The int and float columns are separate because one can fail alone: 2147483647 + 1 is worked
    // out in a wider integer, so float takes 2147483648 while int has no room for it.
    // 9223372036854775807 + 1 overflows the wide integer too and fails in both. Conversion to int
    // cuts toward zero, 4.5 to 4 and -0.5 to 0. Dividing two integers drops the fraction before
    // any conversion, so 7 / 2 is 3 as a float as well.
    const struct {
        const char* text;
        bool int_ok;
        int int_value;
        bool float_ok;
        float float_value;
    } cases[] = {
        {"X = 1 + 2 * 3", true, 7, true, 7},
        {"X = (1 + 2) * 3", true, 9, true, 9},
        {"X = 10 - 4 - 3", true, 3, true, 3},
        {"X = 7 / 2", true, 3, true, 3},
        {"X = -7 / 2", true, -3, true, -3},
        {"X = - -5", true, 5, true, 5},
        {"X = +UserPrio * 2", true, 20, true, 20},
        {"MACHPRIO = 0 - (LoadAvg)", true, 0, true, -0.5f},
        {"X = 1.5 * 3", true, 4, true, 4.5f},
        {"X = -2.5", true, -2, true, -2.5f},
        {"X = .25 + 1e1", true, 10, true, 10.25f},
        {"SYSPRIO = 0", true, 0, true, 0},
        {"X = 2147483647 + 1", false, 0, true, 2147483648.0f},
        {"X = -2147483647 - 1", true, -2147483647 - 1, true, -2147483648.0f},
        {"X = Disk / 1000", true, 5000000, true, 5000000},
        {"X = 9223372036854775807 + 1", false, 0, false, 0},
        {"X = 1 / 0", false, 0, false, 0},
        {"X = LoadAvg / 0.0", false, 0, false, 0},
        {"X = 1e300 * 1e300", false, 0, false, 0},
        {"X = 1e300", false, 0, false, 0},  // a double, but no float holds it
        {"X = Arch + 1", false, 0, false, 0},
        {"X = -Arch", false, 0, false, 0},
        {"X = Missing * 0", false, 0, false, 0},
        {"X = Memory > 1", true, 1, true, 1},
    };
    for (const auto& c : cases) {
        Expr x(c.text);
        ASSERT_NE(x.e, nullptr) << c.text << ": " << scan_error();
        int i = kUnset;
        // Plays the part of kUnset for the float output; no row expects -7.
        float f = -7.0f;
        const int irc = evaluate_int(x.e, &i, &machine, &step);
        const int frc = evaluate_float(x.e, &f, &machine, &step);
        EXPECT_EQ(irc == 0, c.int_ok) << c.text;
        EXPECT_EQ(i, c.int_ok ? c.int_value : kUnset) << c.text;
        EXPECT_EQ(frc == 0, c.float_ok) << c.text;
        EXPECT_FLOAT_EQ(f, c.float_ok ? c.float_value : -7.0f) << c.text;
        // The check above only tells zero from nonzero; a failure must also be negative.
        if (!c.int_ok) {
            EXPECT_LT(irc, 0) << c.text;
        }
    }
}

TEST_F(ExpressionTest, ContextsAreAskedInOrderAndNullOnesSkipped) {
    Expr x("X = Memory + UserPrio");
    int v = 0;
    // The first context that knows a name wins: 2048 + 10 = 2058 with the machine first, 99 + 10 =
    // 109 with the step first.
    ASSERT_EQ(evaluate_int(x.e, &v, &machine, &step), 0);
    EXPECT_EQ(v, 2058);
    ASSERT_EQ(evaluate_int(x.e, &v, &step, &machine), 0);
    EXPECT_EQ(v, 109);
    ASSERT_EQ(evaluate_int(x.e, &v, nullptr, nullptr, &step), 0);
    EXPECT_EQ(v, 109);
    // One unresolved name fails the whole sum, although the machine knows Memory.
    EXPECT_LT(evaluate_int(x.e, &v, &machine), 0);  // UserPrio unknown
    // Calling with no context at all is allowed; names then stay unknown.
    EXPECT_LT(evaluate_int(x.e, &v), 0);
}

TEST_F(ExpressionTest, NoExpressionCannotBeEvaluated) {
    int v = 1;
    float f = 2;
    EXPECT_LT(evaluate_bool(nullptr, &v, &machine), 0);
    EXPECT_LT(evaluate_int(nullptr, &v, &machine), 0);
    EXPECT_LT(evaluate_float(nullptr, &f, &machine), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(f, 2);
    // Null must be accepted here, as the Expr destructor passes it on after a failed scan.
    free_expr(nullptr);
    EXPECT_EQ(FormatExpression2(nullptr), nullptr);
}

TEST(ExpressionScanTest, StatementNames) {
    Expr m("MACHPRIO = 0 - (LoadAvg)");
    ASSERT_NE(m.e, nullptr);
    EXPECT_STREQ(expression_name(m.e), "MACHPRIO");
    // The first = ends the name and the >= after it belongs to the expression. Blanks around the
    // statement are dropped, and the name keeps its spelling.
    Expr q(" qz_requirements=Memory>=512 ");
    ASSERT_NE(q.e, nullptr);
    EXPECT_STREQ(expression_name(q.e), "qz_requirements");
}

std::string repeated(const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ExpressionScanTest, SyntaxErrors) {
    // Some rows depend on how the text is cut up. 12abc is one malformed number, not 12 followed
    // by a name. In 1 + !a the ! cannot start an operand of +, because it binds more loosely than
    // +. The last row has about MAX_EXPRESSION_TEXT characters of "+1", so the five of "X = 1"
    // push it over the limit.
    const struct {
        std::string text;
        const char* error;  // a part of scan_error()
    } cases[] = {
        {"", "expected the name"},
        {"1 + 2", "expected the name"},
        {"= 1", "expected the name"},
        {"X", "expected '='"},
        {"X == 1", "expected '='"},
        {"X =", "ends early"},
        {"X = 1 +", "ends early"},
        {"X = (1", "expected ')'"},
        {"X = 1)", "after the expression"},
        {"X = 1 2", "after the expression"},
        {"X = 1 = 2", "after the expression"},
        {"X = a & b", "unexpected character"},
        {"X = a | b", "unexpected character"},
        {"X = `ls`", "unexpected character"},
        {"X = $HOME", "unexpected character"},
        {"X = 1 + !a", "expected a value"},
        {"X = 12abc", "malformed number"},
        {"X = 1.2.3", "malformed number"},
        {"X = 99999999999999999999", "out of range"},
        {"X = 1e400", "out of range"},
        {"X = \"abc", "unterminated string"},
        {"X = \"abc\\", "unterminated string"},
        {"X = \"a\\qb\"", "unknown escape"},
        {"X = " + repeated("(", 65) + "1" + repeated(")", 65), "nested too deeply"},
        {"X = " + repeated("-", 65) + "1", "nested too deeply"},
        {"X = " + repeated("!", 65) + "1", "nested too deeply"},
        {"X = 1" + repeated(" + 1", 1001), "nested too deeply"},
        {"X = 1" + repeated("+1", MAX_EXPRESSION_TEXT / 2), "longer than"},
    };
    for (const auto& c : cases) {
        Expr x(c.text);
        // Some texts are very long, so a failure prints just their first 60 characters.
        EXPECT_EQ(x.e, nullptr) << c.text.substr(0, 60);
        // Read straight after the scan, since scan_error() tells about the latest one.
        EXPECT_NE(std::string(scan_error()).find(c.error), std::string::npos)
            << c.text.substr(0, 60) << ": " << scan_error();
    }
    EXPECT_EQ(scan(nullptr), nullptr);
}

TEST(ExpressionScanTest, LimitsAreInclusive) {
    Expr parens("X = " + repeated("(", MAX_EXPRESSION_NESTING) + "1" + repeated(")", MAX_EXPRESSION_NESTING));
    // One 1 followed by MAX_EXPRESSION_DEPTH additions, so the sum checked below is
    // MAX_EXPRESSION_DEPTH + 1.
    Expr chain("X = 1" + repeated(" + 1", MAX_EXPRESSION_DEPTH));
    ASSERT_NE(parens.e, nullptr) << scan_error();
    ASSERT_NE(chain.e, nullptr) << scan_error();
    int v = 0;
    // The deepest chain that scans must also evaluate; it holds no names, so no context is needed.
    ASSERT_EQ(evaluate_int(chain.e, &v), 0);
    EXPECT_EQ(v, MAX_EXPRESSION_DEPTH + 1);
    std::string longest = "X = 1";
    // Fills up with blanks to exactly MAX_EXPRESSION_TEXT characters; blanks count toward the
    // length though they add nothing to the expression.
    longest += std::string(MAX_EXPRESSION_TEXT - longest.size(), ' ');
    Expr full(longest);
    EXPECT_NE(full.e, nullptr) << scan_error();
    // A successful scan leaves an empty message, so an old error does not linger.
    EXPECT_STREQ(scan_error(), "");
}

// The text form keeps only the parentheses that precedence needs, and reads
// back as the same expression.
TEST(ExpressionFormatTest, TextFormRoundTrips) {
    // Parentheses stay where dropping them would change the result: 1 - (2 - 3) is 2, but 1 - 2 -
    // 3 is -4. !(a == b) loses them because ! takes in the whole comparison anyway. A float keeps
    // a point or an exponent, 2. becoming 2.0, so that it does not read back as an integer, and
    // 0.1 is printed with 17 significant digits, enough to recover the same double.
    const struct {
        const char* text;
        const char* formatted;
    } cases[] = {
        {"START = (LoadAvg <= 2.0) && (Idle > 10)", "LoadAvg <= 2.0 && Idle > 10"},
        {"X = (1 + 2) * 3", "(1 + 2) * 3"},
        {"X = 1 - (2 - 3)", "1 - (2 - 3)"},
        {"X = (1 - 2) - 3", "1 - 2 - 3"},
        {"X = a || (b && c)", "a || b && c"},
        {"X = (a || b) && c", "(a || b) && c"},
        {"X = !(a || b)", "!(a || b)"},
        {"X = !(a == b)", "!a == b"},
        {"X = -(-5)", "--5"},
        {"X = -(a + b) * +c", "-(a + b) * +c"},
        {"X = s == \"a\\\"b\\\\\\n\\t\"", "s == \"a\\\"b\\\\\\n\\t\""},
        {"START = true", "TRUE"},
        {"X = FALSE || 1e20 > 2.", "FALSE || 1e+20 > 2.0"},
        {"X = 0.1", "0.10000000000000001"},
        {"X = 2147483648", "2147483648"},
    };
    for (const auto& c : cases) {
        Expr x(c.text);
        ASSERT_NE(x.e, nullptr) << c.text << ": " << scan_error();
        char* text = FormatExpression2(x.e);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.formatted) << c.text;
        // The text form leaves out the statement name, so one is put in front before scanning
        // again.
        Expr again(std::string("X = ") + text);
        ASSERT_NE(again.e, nullptr) << text << ": " << scan_error();
        char* text2 = FormatExpression2(again.e);
        // Formatting a second time must change nothing, which shows that the dropped parentheses
        // did not alter the tree.
        EXPECT_STREQ(text2, text);
        // The caller owns the returned text and releases it with free().
        free(text);
        free(text2);
    }
}

// Stored statements stand for their values when other statements name them.
TEST(ExpressionContextTest, StoredStatementsBindNames) {
    CONTEXT* ctx = create_context();
    // The scanned tree is handed straight over; the test keeps no pointer to it and does not free
    // it.
    ASSERT_EQ(store_stmt_c(scan("Memory = 0"), ctx), 0);
    ASSERT_EQ(store_stmt_c(scan("Name = \"mp1\""), ctx), 0);
    ASSERT_EQ(store_stmt_c(scan("A = B"), ctx), 0);
    // A and B now refer to each other. Evaluating either must end with a null result instead of
    // recursing without end.
    ASSERT_EQ(store_stmt_c(scan("B = A + 1"), ctx), 0);
    const struct {
        const char* stmt;
        bool evaluates;
        int type;
        int value;
    } cases[] = {
        {"DUMMY = Memory >= 512", true, ELEM_BOOLEAN, 0},
        {"DUMMY = (Memory == 0) && TRUE", true, ELEM_BOOLEAN, 1},
        {"DUMMY = !Memory", true, ELEM_BOOLEAN, 1},
        {"DUMMY = true", true, ELEM_BOOLEAN, 1},
        {"DUMMY = Memory + 512", true, ELEM_INTEGER, 512},
        {"DUMMY = Memory", true, ELEM_INTEGER, 0},
        {"DUMMY = Other >= 512", false, 0, 0},
        {"DUMMY = A > 0", false, 0, 0},  // A and B name each other
    };
    for (const auto& c : cases) {
        ASSERT_EQ(store_stmt_c(scan(c.stmt), ctx), 0) << c.stmt;  // replaces the previous DUMMY
        // Stored names are found without regard to case, so this reaches DUMMY.
        ELEM* e = eval_c("dummy", ctx);
        ASSERT_EQ(e != nullptr, c.evaluates) << c.stmt;
        if (e) {
            // Integer and boolean results share val.integer, so the type is what tells them apart:
            // Memory is the integer 0, while Memory >= 512 is the boolean 0.
            EXPECT_EQ(e->type, c.type) << c.stmt;
            EXPECT_EQ(e->val.integer, c.value) << c.stmt;
        }
        // Also reached with a null element, in the rows that do not evaluate.
        free_elem(e);
    }
    ELEM* name = eval_c("Name", ctx);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->type, ELEM_STRING);
    // The text belongs to the element, so it is compared before the element is freed.
    EXPECT_STREQ(name->val.text, "mp1");
    free_elem(name);
    ELEM* real = nullptr;
    ASSERT_EQ(store_stmt_c(scan("F = Memory + 1.5"), ctx), 0);
    ASSERT_NE(real = eval_c("F", ctx), nullptr);
    EXPECT_EQ(real->type, ELEM_FLOAT);
    // Integer 0 + 1.5 turns into a float; 1.5 is exact in binary, so plain equality is enough.
    EXPECT_EQ(real->val.real, 1.5);
    free_elem(real);
    EXPECT_EQ(eval_c("Nothing", ctx), nullptr);
    EXPECT_LT(store_stmt_c(scan("X = ("), ctx), 0);  // a failed scan stores nothing
    EXPECT_LT(store_stmt_c(scan("X = 1"), nullptr), 0);
    free_context(ctx);
}

}  // namespace
