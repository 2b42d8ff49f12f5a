#ifndef CV_SDO_OPERATOR_H
#define CV_SDO_OPERATOR_H

// The operator an expression hands to Element::arithmetic and Element::logical.
enum Operator {
    op_NONE = 0,
    op_PLUS = 1,
    op_MINUS = 2,
    op_MULT = 3,
    op_DIV = 4,
    op_LE = 5,
    op_GE = 6,
    op_LT = 7,
    op_GT = 8,
    op_EQ = 9,
    op_NE = 10,
    op_AND = 11,
    op_OR = 12,
    op_NOT = 13,
    op_NOOP = 14,
    MaxOperator = 15,
};

#endif
