/*
 * Gives a 32-bit integer its text, conversions, stream form and operators; its numeric conversions
 * always succeed.
 */
#include "sdo/IntegerElement.h"

#include "sdo/CvStream.h"
#include "sdo/NumericOps.h"

string& IntegerElement::to_string(string& s) {
    s.sprintf("%d", value);
    return s;
}

int IntegerElement::to_int(int& v) {
    v = value;
    return 1;
}

int IntegerElement::to_int64(long& v) {
    v = value;
    return 1;
}

int IntegerElement::to_float(double& v) {
    // Exact for each int, since a double represents all integers up to 2^53.
    v = value;
    return 1;
}

int IntegerElement::route(CvStream& stream) { return route_type(stream) && stream.route(value); }

Element* IntegerElement::arithmetic(Element* other, Operator op) {
    // A missing operand gives null, the same answer as a kind without arithmetic.
    return other ? numeric_arithmetic(*this, *other, op) : nullptr;
}

Element* IntegerElement::logical(Element* other, Operator op) {
    return other ? numeric_logical(*this, *other, op) : nullptr;
}

Element* IntegerElement::unary_minus() { return numeric_negate(*this); }

Element* IntegerElement::unary_not() { return numeric_not(*this); }
