// The statement parser: a lexer and a recursive-descent parser over the
// grammar of docs/expressions.md.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "config/ExpressionTree.h"
#include "sdo/FloatElement.h"
#include "sdo/NumericOps.h"
#include "sdo/StringElement.h"

namespace {

// Turns the text of one statement, `name = expression`, into an EXPR whose nodes lie in one
// vector. scan checks the text and runs a Parser, which pulls tokens from its Lexer and keeps one
// token of look-ahead in `tok`. The grammar methods call each other from the loosest operator to
// the tightest and hand back node indexes, so operands stand before their operator in the vector.
// An error writes last_scan_error, kept per thread, and throws ScanError, which scan turns into
// null.
thread_local string last_scan_error;

enum class Tok {
    End, Name, Integer, Float, String, True, False, LParen, RParen, Assign,
    Or, And, Not, Eq, Ne, Lt, Le, Gt, Ge, Plus, Minus, Mult, Div,
};

// `start` points into the scanned text, so a token must not outlive it. `length` counts raw
// characters, the quotes and backslashes of a string literal included.
struct Token {
    Tok kind = Tok::End;
    int column = 0;  // 1-based
    const char* start = nullptr;
    int length = 0;
    long integer = 0;
    double real = 0;
    string text;  // a string literal, escapes resolved
};

// The parser stops at the first error; the error text is kept here.
class ScanError {};

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// A dot may stand inside a name but not begin one: `a.b` is a single name, while `.5` is a number.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

class Lexer {
public:
    explicit Lexer(const char* text) : text(text), pos(text) {}

    // The first character picks the kind; only a dot needs a second one. At the end of the text
    // `pos` stays on the closing null, so a further call gives End again.
    Token next() {
        while (*pos == ' ' || *pos == '\t' || *pos == '\n' || *pos == '\r') ++pos;
        Token t;
        t.start = pos;
        t.column = static_cast<int>(pos - text) + 1;
        const char c = *pos;
        if (c == '\0') {
            t.kind = Tok::End;
        } else if (is_name_start(c)) {
            name(t);
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && std::isdigit(static_cast<unsigned char>(pos[1])))) {
            number(t);
        } else if (c == '"') {
            quoted(t);
        } else {
            punctuation(t);
        }
        t.length = static_cast<int>(pos - t.start);
        return t;
    }

    [[noreturn]] void fail(int column, const char* what) {
        last_scan_error.sprintf("%s at column %d", what, column);
        throw ScanError();
    }

private:
    void name(Token& t) {
        while (is_name_char(*pos)) ++pos;
        const int n = static_cast<int>(pos - t.start);
        // The length is compared as well as the letters, so `True` is the keyword but `TRUEx`
        // stays a name.
        if (n == 4 && strncasecmp(t.start, "TRUE", 4) == 0)
            t.kind = Tok::True;
        else if (n == 5 && strncasecmp(t.start, "FALSE", 5) == 0)
            t.kind = Tok::False;
        else
            t.kind = Tok::Name;
    }

    // `p` runs ahead to find where the literal ends and whether it is real; `pos` moves only once
    // the value is accepted. A sign is no part of the literal: `-5` is a Minus token and then 5.
    void number(Token& t) {
        const char* p = pos;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        bool real = false;
        if (*p == '.') {
            real = true;
            ++p;
            while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        }
        if (*p == 'e' || *p == 'E') {
            const char* q = p + 1;
            if (*q == '+' || *q == '-') ++q;
            // An `e` counts as an exponent only with a digit behind it. In `1e+` the scan stays at
            // the `e`, which the check below then refuses as a malformed number.
            if (std::isdigit(static_cast<unsigned char>(*q))) {
                real = true;
                p = q;
                while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
            }
        }
        // Refuses `12ab` and `1.2.3`. It also keeps forms that strtod would read further than this
        // scan, such as `0x10`, from reaching the conversion.
        if (is_name_char(*p)) fail(t.column, "malformed number");
        errno = 0;
        char* end = nullptr;
        if (real) {
            t.kind = Tok::Float;
            t.real = std::strtod(pos, &end);
            if (errno == ERANGE || !std::isfinite(t.real)) fail(t.column, "number out of range");
        } else {
            t.kind = Tok::Integer;
            t.integer = std::strtol(pos, &end, 10);
            if (errno == ERANGE) fail(t.column, "number out of range");
        }
        pos = p;
    }

    void quoted(Token& t) {
        t.kind = Tok::String;
        ++pos;
        for (;;) {
            const char c = *pos;
            if (c == '\0') fail(t.column, "unterminated string");
            ++pos;
            if (c == '"') return;
            if (c != '\\') {
                t.text += c;
                continue;
            }
            const char e = *pos;
            if (e == '\0') fail(t.column, "unterminated string");
            ++pos;
            switch (e) {
            case 'n': t.text += '\n'; break;
            case 't': t.text += '\t'; break;
            case '"':
            case '\\': t.text += e; break;
            // `pos` is already past the escaped character, so the column is that of the backslash:
            // in `a="\q"` pos - text is 5 and the error names column 4.
            default: fail(static_cast<int>(pos - text) - 1, "unknown escape in string");
            }
        }
    }

    void punctuation(Token& t) {
        struct Symbol {
            const char* text;
            Tok kind;
        };
        // Two-character symbols first, so "<=" is not read as "<".
        static const Symbol symbols[] = {
            {"||", Tok::Or}, {"&&", Tok::And}, {"==", Tok::Eq}, {"!=", Tok::Ne}, {"<=", Tok::Le},
            {">=", Tok::Ge}, {"<", Tok::Lt},   {">", Tok::Gt},  {"!", Tok::Not}, {"=", Tok::Assign},
            {"+", Tok::Plus}, {"-", Tok::Minus}, {"*", Tok::Mult}, {"/", Tok::Div}, {"(", Tok::LParen},
            {")", Tok::RParen},
        };
        // The first match wins. A lone `|` or `&` matches no entry and is an unexpected character.
        for (const Symbol& s : symbols) {
            const size_t n = strlen(s.text);
            if (strncmp(pos, s.text, n) == 0) {
                t.kind = s.kind;
                pos += n;
                return;
            }
        }
        fail(t.column, "unexpected character");
    }

    const char* text;
    const char* pos;
};

Operator binary_operator(Tok t) {
    switch (t) {
    case Tok::Or: return op_OR;
    case Tok::And: return op_AND;
    case Tok::Eq: return op_EQ;
    case Tok::Ne: return op_NE;
    case Tok::Lt: return op_LT;
    case Tok::Le: return op_LE;
    case Tok::Gt: return op_GT;
    case Tok::Ge: return op_GE;
    case Tok::Plus: return op_PLUS;
    case Tok::Minus: return op_MINUS;
    case Tok::Mult: return op_MULT;
    case Tok::Div: return op_DIV;
    default: return op_NONE;
    }
}

bool is_comparison(Tok t) {
    return t == Tok::Eq || t == Tok::Ne || t == Tok::Lt || t == Tok::Le || t == Tok::Gt || t == Tok::Ge;
}

class Parser {
public:
    // Reads the first token at once, so the constructor itself can throw ScanError and has to run
    // inside the try block of scan.
    Parser(const char* text, EXPR& expr) : lexer(text), expr(expr) { advance(); }

    void statement() {
        if (tok.kind != Tok::Name) lexer.fail(tok.column, "expected the name of the statement");
        expr.name = string(tok.start, tok.length);
        advance();
        if (tok.kind != Tok::Assign) lexer.fail(tok.column, "expected '='");
        advance();
        // or_expr stops at the first token it cannot use. The check for End after it is what
        // refuses `a = 1 2`.
        expr.root = or_expr();
        if (tok.kind != Tok::End) lexer.fail(tok.column, "unexpected text after the expression");
    }

private:
    void advance() { tok = lexer.next(); }

    // Each binary level loops over its own operators and takes its operands from the next tighter
    // level. That makes operators of one level group to the left: `10-4-3` becomes (10-4)-3.
    int or_expr() {
        int left = and_expr();
        while (tok.kind == Tok::Or) left = binary(left, &Parser::and_expr);
        return left;
    }

    int and_expr() {
        int left = not_expr();
        while (tok.kind == Tok::And) left = binary(left, &Parser::not_expr);
        return left;
    }

    // NOT binds looser than a comparison, so `!a == b` means !(a == b). An operand of a comparison
    // cannot begin with `!` unless it is in parentheses.
    int not_expr() {
        if (tok.kind != Tok::Not) return comparison();
        return prefix(op_NOT, &Parser::not_expr);
    }

    int comparison() {
        int left = additive();
        while (is_comparison(tok.kind)) left = binary(left, &Parser::additive);
        return left;
    }

    int additive() {
        int left = term();
        while (tok.kind == Tok::Plus || tok.kind == Tok::Minus) left = binary(left, &Parser::term);
        return left;
    }

    int term() {
        int left = unary();
        while (tok.kind == Tok::Mult || tok.kind == Tok::Div) left = binary(left, &Parser::unary);
        return left;
    }

    int unary() {
        if (tok.kind == Tok::Minus) return prefix(op_MINUS, &Parser::unary);
        if (tok.kind == Tok::Plus) return prefix(op_PLUS, &Parser::unary);
        return primary();
    }

    int primary() {
        // The token is taken out of `tok` because advance() overwrites it; from here on only `t`
        // describes the value being parsed.
        Token t = std::move(tok);
        switch (t.kind) {
        case Tok::Integer:
            // Advancing comes before the element is made: if the next token is bad, the throw
            // happens while there is no element yet that no node owns.
            advance();
            return value(integer_element_for(t.integer), false);
        case Tok::Float:
            advance();
            return value(new FloatElement(t.real), false);
        case Tok::String:
            advance();
            return value(new StringElement(t.text), false);
        case Tok::True:
        case Tok::False:
            advance();
            // The keywords become the integers 1 and 0; the flag on the node is what still tells
            // TRUE from a written 1.
            return value(integer_element_for(t.kind == Tok::True), true);
        case Tok::Name: {
            advance();
            ExprNode& n = add(ExprNodeKind::Name);
            n.name = string(t.start, t.length);
            return static_cast<int>(expr.nodes.size()) - 1;
        }
        case Tok::LParen: {
            Nesting nest(*this, t.column);
            advance();
            const int inner = or_expr();
            if (tok.kind != Tok::RParen) lexer.fail(tok.column, "expected ')'");
            advance();
            // Parentheses make no node of their own. They only steer the grouping, and the index
            // of the inner expression is passed on.
            return inner;
        }
        default:
            lexer.fail(t.column, t.kind == Tok::End ? "expression ends early" : "expected a value");
        }
    }

    // Counts parentheses and prefix operators nested inside each other.
    struct Nesting {
        // Bounds the recursion of the parser itself, which `((((1))))` drives without adding any
        // depth to the tree. When the constructor throws, its destructor does not run and the
        // count stays raised, but the throw also ends this parser.
        Nesting(Parser& p, int column) : p(p) {
            if (++p.nesting > MAX_EXPRESSION_NESTING) p.lexer.fail(column, "expression nested too deeply");
        }
        ~Nesting() { --p.nesting; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        Parser& p;
    };

    // The operator and its column are saved first, since advance() replaces `tok`. `1+2+3` gives
    // the first plus depth 1 and the second depth 2.
    int binary(int left, int (Parser::*operand)()) {
        const Operator op = binary_operator(tok.kind);
        const int column = tok.column;
        advance();
        const int right = (this->*operand)();
        const int depth = 1 + std::max(expr.nodes[left].depth, expr.nodes[right].depth);
        return node(ExprNodeKind::Binary, op, left, right, depth, column);
    }

    int prefix(Operator op, int (Parser::*operand)()) {
        const int column = tok.column;
        Nesting nest(*this, column);
        advance();
        const int child = (this->*operand)();
        return node(ExprNodeKind::Unary, op, child, -1, expr.nodes[child].depth + 1, column);
    }

    int node(ExprNodeKind kind, Operator op, int left, int right, int depth, int column) {
        // A long chain such as `1+1+1+...` loops instead of recursing, so Nesting does not see it,
        // yet its tree grows one level per operator. This check bounds such trees for code that
        // walks them recursively.
        if (depth > MAX_EXPRESSION_DEPTH) lexer.fail(column, "expression nested too deeply");
        ExprNode& n = add(kind);
        n.op = op;
        n.left = left;
        n.right = right;
        n.depth = depth;
        return static_cast<int>(expr.nodes.size()) - 1;
    }

    int value(Element* v, bool keyword) {
        ExprNode& n = add(ExprNodeKind::Value);
        n.value = v;
        n.keyword = keyword;
        return static_cast<int>(expr.nodes.size()) - 1;
    }

    // The reference holds only until the next node is added, as the vector may move its nodes. For
    // that reason callers fill the node at once and return an index.
    ExprNode& add(ExprNodeKind kind) {
        expr.nodes.emplace_back();
        expr.nodes.back().kind = kind;
        return expr.nodes.back();
    }

    Lexer lexer;
    EXPR& expr;
    Token tok;
    int nesting = 0;
};

}  // namespace

EXPR* scan(const char* text) {
    last_scan_error = "";
    if (!text) {
        last_scan_error = "no text";
        return nullptr;
    }
    const size_t length = strlen(text);
    if (length > static_cast<size_t>(MAX_EXPRESSION_TEXT)) {
        last_scan_error.sprintf("text longer than %d characters", MAX_EXPRESSION_TEXT);
        return nullptr;
    }
    auto* expr = new EXPR;
    expr->nodes.reserve(8);
    try {
        Parser(text, *expr).statement();
    } catch (const ScanError&) {
        // Values already parsed sit in nodes, linked to a parent or not, so the destructor of EXPR
        // gives them up too.
        delete expr;
        return nullptr;
    }
    return expr;
}

// Empty after a successful scan. The text belongs to the calling thread and is replaced by its
// next scan, so read it before scanning again.
const char* scan_error() { return last_scan_error.data(); }
