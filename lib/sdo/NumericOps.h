#ifndef CV_SDO_NUMERICOPS_H
#define CV_SDO_NUMERICOPS_H

#include "sdo/Element.h"

// The value semantics that the numeric elements (integer, 64-bit integer,
// float) share in expressions. Integers combine exactly in 64 bits and
// answer the narrowest integer element that holds the result; a float on
// either side makes the operation a float one. Every operation answers a
// new element, or null when it has no defined result: a non-numeric
// operand, division by zero, a result that overflows 64 bits or is not a
// finite float.

// Whether `e` is one of the numeric kinds.
bool is_numeric_element(const Element* e);

// The truth of a numeric element (non-zero is true). Answers false when `e`
// is not numeric, leaving `truth` untouched.
bool element_truth(Element* e, bool& truth);

// +, -, *, / of two numbers. Integer division truncates toward zero.
Element* numeric_arithmetic(Element& left, Element& right, Operator op);
// The comparisons (<, <=, >, >=, ==, !=) and && and || of two numbers, as an
// integer element 1 or 0.
Element* numeric_logical(Element& left, Element& right, Operator op);
Element* numeric_negate(Element& value);
Element* numeric_not(Element& value);

// An integer element for `value`: 32-bit when it fits, 64-bit otherwise.
Element* integer_element_for(long value);

#endif
