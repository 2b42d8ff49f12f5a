#ifndef CV_CONFIG_EXPRESSIONTREE_H
#define CV_CONFIG_EXPRESSIONTREE_H

#include <vector>

#include "config/Expression.h"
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

#endif
