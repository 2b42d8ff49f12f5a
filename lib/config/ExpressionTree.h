#ifndef CV_CONFIG_EXPRESSIONTREE_H
#define CV_CONFIG_EXPRESSIONTREE_H

#include <vector>

#include "config/Expression.h"
#include "config/ExpressionContext.h"
#include "sdo/Element.h"

// The parsed form of a statement, shared by the parser, the evaluator and
// the formatter. Nodes refer to their operands by index into `nodes`.
enum class ExprNodeKind : unsigned char { Value, Name, Unary, Binary };

struct ExprNode {
    ExprNodeKind kind = ExprNodeKind::Value;
    // Unary: op_PLUS, op_MINUS or op_NOT; binary: any other operator.
    Operator op = op_NONE;
    // A value written as TRUE or FALSE.
    bool keyword = false;
    int left = -1;
    int right = -1;
    // Operators from this node down to its deepest value.
    int depth = 0;
    // The value of a Value node, owned by the expression.
    Element* value = nullptr;
    // The variable of a Name node.
    string name;
};

struct EXPR {
    EXPR() = default;
    EXPR(const EXPR&) = delete;
    EXPR& operator=(const EXPR&) = delete;
    ~EXPR() {
        for (ExprNode& n : nodes)
            if (n.value) n.value->deallocate();
    }

    string name;
    std::vector<ExprNode> nodes;
    int root = -1;
};

// Statements refer to stored statements (ExpressionContext.h) at most this
// many deep.
constexpr int MAX_STORED_STATEMENT_CHAIN = 32;

// The stored statement named `name` (without regard to case), or null.
const EXPR* find_statement(const CONTEXT* symbols, const char* name);

// The value of `stmt` with the names of `symbols` bound to their stored
// statements: a new element the caller gives up, or null when it cannot be
// evaluated.
Element* evaluate_with_symbols(const EXPR* stmt, const CONTEXT* symbols);

#endif
