/*
 * Computes the value of a parsed expression by walking its node tree from the root. Each step
 * yields an Operand; an empty one means that no value can be had, and it travels up until a
 * deciding && or || absorbs it or the public function reports failure. The evaluate_bool,
 * evaluate_int and evaluate_float functions read variables from up to three contexts, while
 * evaluate_with_symbols reads them from stored statements. Elements made on the way are given back
 * when their operands go out of scope, so a result must be read or copied before that.
 */
#include "config/Expression.h"

#include <cmath>

#include "config/ExpressionTree.h"
#include "sdo/Context.h"
#include "sdo/IntegerElement.h"
#include "sdo/NumericOps.h"

namespace {

// The results of decided && and || are shared, never freed.
IntegerElement true_value(1);
IntegerElement false_value(0);

// An operand during evaluation: an element the expression owns (a value
// node, a shared truth value) or one made for this evaluation, given up
// when the operand goes away. An empty operand cannot be evaluated yet.
class Operand {
public:
    Operand() = default;
    Operand(Element* e, bool made) : e(e), made(made) {}
    // The source is emptied, so that a made element is deallocated once, by the operand that holds
    // it last.
    Operand(Operand&& o) noexcept : e(o.e), made(o.made) { o.e = nullptr; }
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;
    Operand& operator=(Operand&&) = delete;
    ~Operand() {
        if (made && e) e->deallocate();
    }

    Element* get() const { return e; }
    bool truth(bool& t) const { return element_truth(e, t); }

    static Operand made_by(Element* e) { return Operand(e, true); }
    // Marked as not made, so the destructor leaves the shared static elements alone.
    static Operand boolean(bool b) { return Operand(b ? &true_value : &false_value, false); }

private:
    Element* e = nullptr;
    bool made = false;
};

class Evaluator {
public:
    Evaluator(const EXPR& expr, Context* c1, Context* c2, Context* c3, const CONTEXT* symbols = nullptr,
              int statements = 0)
        : expr(expr), contexts{c1, c2, c3}, symbols(symbols), statements(statements) {}

    Operand eval(int index) const {
        const ExprNode& n = expr.nodes[index];
        switch (n.kind) {
        case ExprNodeKind::Value: return Operand(n.value, false);
        case ExprNodeKind::Name: return fetch(n.name.data());
        case ExprNodeKind::Unary: return unary(n);
        case ExprNodeKind::Binary:
            if (n.op == op_AND || n.op == op_OR) return connective(n);
            return binary(n);
        }
        return Operand();
    }

private:
    Operand fetch(const char* name) const {
        for (Context* c : contexts) {
            if (!c) continue;
            // The first context that knows the name wins and hides the same name in later ones;
            // stored statements are tried after all three.
            if (Element* e = c->fetch(name)) return Operand::made_by(e);
        }
        return symbols ? stored_statement(name) : Operand();
    }

    // A name of a statement stored in the symbol table stands for that
    // statement's value; a statement that refers to itself, directly or
    // through others, cannot be evaluated.
    Operand stored_statement(const char* name) const {
        const EXPR* stmt = find_statement(symbols, name);
        // A circle is not detected as such: each statement followed raises the count by one, so A
        // = B with B = A goes round until the limit and then comes back empty.
        if (!stmt || stmt->root < 0 || statements >= MAX_STORED_STATEMENT_CHAIN) return Operand();
        Operand v = Evaluator(*stmt, contexts[0], contexts[1], contexts[2], symbols, statements + 1).eval(stmt->root);
        // The value may belong to the other statement; take a copy of it.
        return Operand::made_by(v.get() ? v.get()->copy() : nullptr);
    }

    Operand unary(const ExprNode& n) const {
        const Operand v = eval(n.left);
        if (!v.get()) return Operand();
        switch (n.op) {
        case op_PLUS: return Operand::made_by(v.get()->unary_plus());
        case op_MINUS: return Operand::made_by(v.get()->unary_minus());
        default: return Operand::made_by(v.get()->unary_not());
        }
    }

    Operand binary(const ExprNode& n) const {
        const Operand l = eval(n.left);
        if (!l.get()) return Operand();
        const Operand r = eval(n.right);
        if (!r.get()) return Operand();
        const bool arithmetic = n.op == op_PLUS || n.op == op_MINUS || n.op == op_MULT || n.op == op_DIV;
        // A null answer from the element becomes an empty operand, so a failed operation passes
        // upward just as an unknown variable does.
        return Operand::made_by(arithmetic ? l.get()->arithmetic(r.get(), n.op) : l.get()->logical(r.get(), n.op));
    }

    // && and || decide as soon as one side decides (false for &&, true
    // for ||), even when the other side cannot be evaluated.
    Operand connective(const ExprNode& n) const {
        const bool deciding = n.op == op_OR;
        const Operand l = eval(n.left);
        bool lt = false;
        const bool left_known = l.truth(lt);
        // The right side is not evaluated at all once the left side has decided.
        if (left_known && lt == deciding) return Operand::boolean(deciding);
        const Operand r = eval(n.right);
        bool rt = false;
        const bool right_known = r.truth(rt);
        if (right_known && rt == deciding) return Operand::boolean(deciding);
        // Neither side has decided here, so an unknown side leaves the whole unknown. With X
        // unknown, X || 1 has already answered true above, while X || 0 ends here as an empty
        // operand.
        if (!left_known || !right_known) return Operand();
        return Operand::made_by(l.get()->logical(r.get(), n.op));
    }

    const EXPR& expr;
    Context* contexts[3];
    const CONTEXT* symbols;
    int statements;
};

Operand evaluate(const EXPR* expr, Context* c1, Context* c2, Context* c3) {
    if (!expr || expr->root < 0) return Operand();
    return Evaluator(*expr, c1, c2, c3).eval(expr->root);
}

constexpr int kCannotEvaluate = -1;

}  // namespace

int evaluate_bool(EXPR* expr, int* value, Context* c1, Context* c2, Context* c3) {
    const Operand result = evaluate(expr, c1, c2, c3);
    bool truth = false;
    if (!result.truth(truth)) return kCannotEvaluate;
    // A caller may pass a null pointer to learn only whether the expression can be evaluated.
    if (value) *value = truth;
    return 0;
}

int evaluate_int(EXPR* expr, int* value, Context* c1, Context* c2, Context* c3) {
    const Operand result = evaluate(expr, c1, c2, c3);
    int v = 0;
    // The numeric test comes first, so that to_int() is asked of numeric elements only and a
    // string result counts as a failure.
    if (!is_numeric_element(result.get()) || !result.get()->to_int(v)) return kCannotEvaluate;
    if (value) *value = v;
    return 0;
}

int evaluate_float(EXPR* expr, float* value, Context* c1, Context* c2, Context* c3) {
    const Operand result = evaluate(expr, c1, c2, c3);
    double d = 0;
    if (!is_numeric_element(result.get()) || !result.get()->to_float(d)) return kCannotEvaluate;
    const auto f = static_cast<float>(d);
    // A finite double can be too large for a float: 1e300 turns infinite in the cast and is
    // refused here.
    if (!std::isfinite(f)) return kCannotEvaluate;
    if (value) *value = f;
    return 0;
}

Element* evaluate_with_symbols(const EXPR* stmt, const CONTEXT* symbols) {
    if (!stmt || stmt->root < 0) return nullptr;
    Operand v = Evaluator(*stmt, nullptr, nullptr, nullptr, symbols).eval(stmt->root);
    // The operand may point at a value node inside the statement or at an element that is freed on
    // return, so the caller gets a copy to deallocate itself.
    return v.get() ? v.get()->copy() : nullptr;
}

void free_expr(EXPR* expr) { delete expr; }

// The pointer leads into the expression and is good only as long as the expression is.
const char* expression_name(const EXPR* expr) { return expr ? expr->name.data() : ""; }
