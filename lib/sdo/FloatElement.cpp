/*
 * Gives a double its text, conversions, stream form and operators, handing the operators other
 * than unary plus to the shared numeric helpers.
 */
#include "sdo/FloatElement.h"

#include <climits>
#include <cmath>

#include "sdo/CvStream.h"
#include "sdo/NumericOps.h"

string& FloatElement::to_string(string& s) {
    s.sprintf("%f", value);
    return s;
}

// The integer conversions truncate toward zero and refuse a value that the
// integer cannot hold.
int FloatElement::to_int(int& v) {
    // Stated as a negated in-range test so that NaN, for which both comparisons are false, is
    // refused too. The bounds are open because truncation follows: 2147483647.9 becomes
    // 2147483647, while 2147483648.0 is refused.
    if (!(value > static_cast<double>(INT_MIN) - 1 && value < static_cast<double>(INT_MAX) + 1)) return 0;
    v = static_cast<int>(value);
    return 1;
}

int FloatElement::to_int64(long& v) {
    // 2^63 is exactly representable; LONG_MAX is not.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(value >= -kLimit && value < kLimit)) return 0;
    v = static_cast<long>(value);
    return 1;
}

int FloatElement::to_float(double& v) {
    v = value;
    return 1;
}

// The value follows only if the type code went through.
int FloatElement::route(CvStream& stream) { return route_type(stream) && stream.route(value); }

Element* FloatElement::arithmetic(Element* other, Operator op) {
    return other ? numeric_arithmetic(*this, *other, op) : nullptr;
}

Element* FloatElement::logical(Element* other, Operator op) {
    return other ? numeric_logical(*this, *other, op) : nullptr;
}

Element* FloatElement::unary_minus() { return numeric_negate(*this); }

Element* FloatElement::unary_not() { return numeric_not(*this); }
