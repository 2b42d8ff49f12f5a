#ifndef CV_CONFIG_EXPRESSIONCONTEXT_H
#define CV_CONFIG_EXPRESSIONCONTEXT_H

#include "config/Expression.h"

// An expression context: a table of statements, each of which others may
// name as a variable ("Memory = 0" stored, then "DUMMY = Memory >= 512"
// evaluates to true). Programs use it to check an expression a user gives
// against stand-in values before sending it anywhere.
struct CONTEXT;

// The kinds of value eval_c answers.
enum ElemType {
    ELEM_INTEGER = 1,   // val.integer
    ELEM_INT64 = 2,     // val.int64
    ELEM_FLOAT = 3,     // val.real
    ELEM_STRING = 4,    // val.text, owned by the ELEM
    // A condition: a comparison, a !, && or || or TRUE/FALSE at the top of
    // the statement; val.integer is 1 or 0.
    ELEM_BOOLEAN = 21,
};

struct ELEM {
    int type;
    union {
        int integer;
        long int64;
        double real;
        char* text;
    } val;
};

CONTEXT* create_context();
void free_context(CONTEXT* context);

// Stores `stmt` under its name, replacing (and freeing) a statement of the
// same name; the context then owns it. Answers 0, or -1 for a null argument
// (the statement, if any, is then freed).
int store_stmt_c(EXPR* stmt, CONTEXT* context);

// The value of the stored statement `name` as a new ELEM (free_elem), or null
// when there is no such statement or it cannot be evaluated.
ELEM* eval_c(const char* name, CONTEXT* context);
void free_elem(ELEM* elem);

#endif
