/*
 * Gives a 64-bit integer its text, conversions, stream form and operators, refusing only the
 * narrowing to int when the value does not fit.
 */
#include "sdo/Int64Element.h"

#include <climits>

#include "sdo/CvStream.h"
#include "sdo/NumericOps.h"

string& Int64Element::to_string(string& s) {
    s.sprintf("%ld", value);
    return s;
}

// Refuses a value that a 32-bit integer cannot hold.
int Int64Element::to_int(int& v) {
    if (value < INT_MIN || value > INT_MAX) return 0;
    v = static_cast<int>(value);
    return 1;
}

int Int64Element::to_int64(long& v) {
    v = value;
    return 1;
}

int Int64Element::to_float(double& v) {
    // Beyond 2^53 a double cannot hold every integer, so the result may be rounded:
    // 9007199254740993 becomes 9007199254740992, and the answer is still 1.
    v = static_cast<double>(value);
    return 1;
}

int Int64Element::route(CvStream& stream) { return route_type(stream) && stream.route(value); }

Element* Int64Element::arithmetic(Element* other, Operator op) {
    return other ? numeric_arithmetic(*this, *other, op) : nullptr;
}

Element* Int64Element::logical(Element* other, Operator op) {
    return other ? numeric_logical(*this, *other, op) : nullptr;
}

Element* Int64Element::unary_minus() { return numeric_negate(*this); }

Element* Int64Element::unary_not() { return numeric_not(*this); }
