#ifndef CV_CONFIG_EXPRESSION_H
#define CV_CONFIG_EXPRESSION_H

#include "util/string.h"

class Context;
struct EXPR;

// The expression language of START, REQUIREMENTS, PREFERENCES, MACHPRIO,
// SYSPRIO, dependencies and midplane requirements (docs/expressions.md).
// A text is a statement "NAME = expression"; the expression's variables are
// read by name from up to three contexts at evaluation time.

// Longest statement text accepted, in characters.
constexpr int MAX_EXPRESSION_TEXT = 32768;
// Parentheses and prefix operators nested inside each other, at most.
constexpr int MAX_EXPRESSION_NESTING = 64;
// Operators on the longest path from the whole expression to a value.
constexpr int MAX_EXPRESSION_DEPTH = 1000;

// Parses a statement. Answers a new expression, given up with free_expr(),
// or null when the text is no statement: a syntax error, a text over
// MAX_EXPRESSION_TEXT or nested beyond the limits. The reason of the last
// failure in this thread is then scan_error().
EXPR* scan(const char* text);
const char* scan_error();

// The name the statement assigns ("MACHPRIO" for "MACHPRIO = 0 - (LoadAvg)").
const char* expression_name(const EXPR* expr);

// Evaluate the expression; each variable is fetched by name from context1,
// then context2, then context3 (null contexts are skipped). Answer 0 and
// store the value, or a negative number, leaving the value untouched, when
// the expression cannot be evaluated yet: no expression, a variable no
// context knows, operands of the wrong type, division by zero, a result out
// of range. evaluate_bool stores 1 for a non-zero number and 0 for zero;
// evaluate_int truncates a float toward zero.
int evaluate_bool(EXPR* expr, int* value, Context* context1 = nullptr, Context* context2 = nullptr,
                  Context* context3 = nullptr);
int evaluate_int(EXPR* expr, int* value, Context* context1 = nullptr, Context* context2 = nullptr,
                 Context* context3 = nullptr);
int evaluate_float(EXPR* expr, float* value, Context* context1 = nullptr, Context* context2 = nullptr,
                   Context* context3 = nullptr);

void free_expr(EXPR* expr);

// The expression (without its "NAME = ") as text in a buffer the caller
// frees with free(); scanning "NAME = " followed by it gives the same
// expression. Null for a null expression.
char* FormatExpression2(const EXPR* expr);

#endif
