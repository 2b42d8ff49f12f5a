// The text form of a parsed expression, with the parentheses that its
// operators' precedence needs and no others.
#include <cstring>

#include "config/ExpressionTree.h"

namespace {

// Binding strength, loosest first, as the parser's grammar levels.
enum Precedence { kOr = 1, kAnd, kNot, kComparison, kAdditive, kTerm, kPrefix, kPrimary };

const char* operator_text(Operator op) {
    switch (op) {
    case op_PLUS: return "+";
    case op_MINUS: return "-";
    case op_MULT: return "*";
    case op_DIV: return "/";
    case op_LE: return "<=";
    case op_GE: return ">=";
    case op_LT: return "<";
    case op_GT: return ">";
    case op_EQ: return "==";
    case op_NE: return "!=";
    case op_AND: return "&&";
    case op_OR: return "||";
    case op_NOT: return "!";
    default: return "?";
    }
}

// The operators not named here are the six comparisons, which share one level.
int binary_precedence(Operator op) {
    switch (op) {
    case op_OR: return kOr;
    case op_AND: return kAnd;
    case op_PLUS:
    case op_MINUS: return kAdditive;
    case op_MULT:
    case op_DIV: return kTerm;
    default: return kComparison;
    }
}

int precedence(const ExprNode& n) {
    switch (n.kind) {
    case ExprNodeKind::Binary: return binary_precedence(n.op);
    // A ! binds more loosely than a comparison, unlike in C. So !A == B is the text for a ! over
    // the whole comparison, and a comparison whose left side is !A is written (!A) == B.
    case ExprNodeKind::Unary: return n.op == op_NOT ? kNot : kPrefix;
    default: return kPrimary;
    }
}

void append_quoted(string& out, const string& text) {
    out += '"';
    for (int i = 0; i < text.length(); ++i) {
        const char c = text[i];
        // Quotes and backslashes would otherwise end the string early or change the character
        // after them.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_value(string& out, const ExprNode& n) {
    // A keyword node holds an integer but is written as a word, so that reading the text again
    // gives a keyword and not a plain 1 or 0.
    if (n.keyword) {
        int v = 0;
        n.value->to_int(v);
        out += v ? "TRUE" : "FALSE";
        return;
    }
    string text;
    if (n.value->type() == CV_StringType) {
        append_quoted(out, n.value->to_string(text));
        return;
    }
    if (n.value->type() == CV_FloatType) {
        double d = 0;
        n.value->to_float(d);
        // Seventeen significant digits are enough to read the same double back, at the price of
        // longer text: 0.1 comes out as 0.10000000000000001, and 2.0 as 2, which the next step
        // makes 2.0.
        text.sprintf("%.17g", d);
        // Keep it a float when it is read again.
        if (!strpbrk(text.data(), ".e")) text += ".0";
        out += text;
        return;
    }
    out += n.value->to_string(text);
}

class Formatter {
public:
    explicit Formatter(const EXPR& expr) : expr(expr) {}

    // Writes the subtree at `index`, calling operand() for each child, which decides on
    // parentheses and comes back here for the child's own text.
    void format(int index, string& out) const {
        const ExprNode& n = expr.nodes[index];
        switch (n.kind) {
        case ExprNodeKind::Value: append_value(out, n); return;
        case ExprNodeKind::Name: out += n.name; return;
        case ExprNodeKind::Unary:
            out += operator_text(n.op);
            operand(n.left, precedence(n), false, out);
            return;
        case ExprNodeKind::Binary:
            operand(n.left, precedence(n), false, out);
            out += ' ';
            out += operator_text(n.op);
            out += ' ';
            // The operators group to the left, so an equally strong right
            // operand needs its parentheses.
            operand(n.right, precedence(n), true, out);
            return;
        }
    }

private:
    void operand(int index, int parent, bool right, string& out) const {
        const int own = precedence(expr.nodes[index]);
        // A looser operand needs parentheses on either side, as in (A + B) * C. At equal strength
        // only the right one does: (A - B) - C is written A - B - C, but A - (B - C) keeps its
        // parentheses, as its value would change without them.
        const bool parenthesize = own < parent || (right && own == parent);
        if (parenthesize) out += '(';
        format(index, out);
        if (parenthesize) out += ')';
    }

    const EXPR& expr;
};

}  // namespace

char* FormatExpression2(const EXPR* expr) {
    if (!expr || expr->root < 0) return nullptr;
    string text;
    Formatter(*expr).format(expr->root, text);
    return strdupx(text.data());
}
