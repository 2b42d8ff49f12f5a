/*
 * Keeps a table of named statements and turns the value of one into a plain ELEM for the caller.
 * The table owns its statements from store_stmt_c on and holds one per name, compared without
 * regard to case. To answer eval_c, the statement is found, evaluated against the same table so
 * that it can use the others, and its value is copied into the ELEM.
 */
#include "config/ExpressionContext.h"

#include <cstdlib>
#include <vector>

#include "config/ExpressionTree.h"

struct CONTEXT {
    CONTEXT() = default;
    CONTEXT(const CONTEXT&) = delete;
    CONTEXT& operator=(const CONTEXT&) = delete;
    // Statements are held by raw pointer and freed here, which is why a context cannot be copied.
    ~CONTEXT() {
        for (EXPR* s : statements) free_expr(s);
    }
    std::vector<EXPR*> statements;
};

namespace {

// Looks at the top node only: Memory >= 512 is a condition, A + (B > 1) is not, and neither is a
// bare name, even when it stands for a condition.
bool is_condition(const EXPR& stmt) {
    const ExprNode& top = stmt.nodes[stmt.root];
    if (top.kind == ExprNodeKind::Value) return top.keyword;
    if (top.kind == ExprNodeKind::Unary) return top.op == op_NOT;
    return top.kind == ExprNodeKind::Binary && top.op != op_PLUS && top.op != op_MINUS && top.op != op_MULT &&
           top.op != op_DIV;
}

ELEM* elem_of(const EXPR& stmt, Element& value) {
    auto* elem = static_cast<ELEM*>(calloc(1, sizeof(ELEM)));
    if (!elem) return nullptr;
    switch (value.type()) {
    case CV_IntegerType:
        elem->type = is_condition(stmt) ? ELEM_BOOLEAN : ELEM_INTEGER;
        value.to_int(elem->val.integer);
        break;
    case CV_Int64Type:
        elem->type = ELEM_INT64;
        value.to_int64(elem->val.int64);
        break;
    case CV_FloatType:
        elem->type = ELEM_FLOAT;
        value.to_float(elem->val.real);
        break;
    case CV_StringType: {
        string text;
        elem->type = ELEM_STRING;
        // The text is a copy, since eval_c deallocates the value right after this; free_elem frees
        // the copy.
        elem->val.text = strdupx(value.to_string(text).data());
        break;
    }
    default:
        free(elem);
        return nullptr;
    }
    return elem;
}

}  // namespace

const EXPR* find_statement(const CONTEXT* symbols, const char* name) {
    if (!symbols) return nullptr;
    for (const EXPR* s : symbols->statements)
        if (stricmp(s->name.data(), name) == 0) return s;
    return nullptr;
}

CONTEXT* create_context() { return new CONTEXT; }

void free_context(CONTEXT* context) { delete context; }

int store_stmt_c(EXPR* stmt, CONTEXT* context) {
    if (!stmt || !context) {
        free_expr(stmt);
        return -1;
    }
    for (EXPR*& s : context->statements) {
        if (stricmp(s->name.data(), stmt->name.data()) == 0) {
            // Replacing in place frees the old statement, so pointers to it from find_statement
            // end here.
            free_expr(s);
            s = stmt;
            return 0;
        }
    }
    context->statements.push_back(stmt);
    return 0;
}

ELEM* eval_c(const char* name, CONTEXT* context) {
    const EXPR* stmt = find_statement(context, name);
    if (!stmt) return nullptr;
    Element* value = evaluate_with_symbols(stmt, context);
    if (!value) return nullptr;
    ELEM* elem = elem_of(*stmt, *value);
    value->deallocate();
    return elem;
}

void free_elem(ELEM* elem) {
    if (!elem) return;
    if (elem->type == ELEM_STRING) free(elem->val.text);
    free(elem);
}
