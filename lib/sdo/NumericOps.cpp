#include "sdo/NumericOps.h"

#include <climits>
#include <cmath>

#include "sdo/FloatElement.h"
#include "sdo/Int64Element.h"
#include "sdo/IntegerElement.h"

namespace {

bool is_integral(const Element& e) { return e.type() == CV_IntegerType || e.type() == CV_Int64Type; }

// Both operands' values; integral tells whether both are integers.
struct Operands {
    bool integral = false;
    long ileft = 0, iright = 0;
    double fleft = 0, fright = 0;
};

bool read_operands(Element& left, Element& right, Operands& o) {
    if (!is_numeric_element(&left) || !is_numeric_element(&right)) return false;
    o.integral = is_integral(left) && is_integral(right);
    if (o.integral) return left.to_int64(o.ileft) && right.to_int64(o.iright);
    return left.to_float(o.fleft) && right.to_float(o.fright);
}

Element* integer_arithmetic(long a, long b, Operator op) {
    long r = 0;
    switch (op) {
    case op_PLUS:
        if (__builtin_add_overflow(a, b, &r)) return nullptr;
        break;
    case op_MINUS:
        if (__builtin_sub_overflow(a, b, &r)) return nullptr;
        break;
    case op_MULT:
        if (__builtin_mul_overflow(a, b, &r)) return nullptr;
        break;
    case op_DIV:
        if (b == 0 || (a == LONG_MIN && b == -1)) return nullptr;
        r = a / b;
        break;
    default:
        return nullptr;
    }
    return integer_element_for(r);
}

Element* float_arithmetic(double a, double b, Operator op) {
    double r = 0;
    switch (op) {
    case op_PLUS: r = a + b; break;
    case op_MINUS: r = a - b; break;
    case op_MULT: r = a * b; break;
    case op_DIV:
        if (b == 0) return nullptr;
        r = a / b;
        break;
    default:
        return nullptr;
    }
    if (!std::isfinite(r)) return nullptr;
    return new FloatElement(r);
}

// -1, 0 or 1 as a is below, equal to or above b.
template <class T>
int order(T a, T b) {
    return (a > b) - (a < b);
}

bool comparison_holds(int cmp, Operator op, bool& holds) {
    switch (op) {
    case op_LT: holds = cmp < 0; return true;
    case op_LE: holds = cmp <= 0; return true;
    case op_GT: holds = cmp > 0; return true;
    case op_GE: holds = cmp >= 0; return true;
    case op_EQ: holds = cmp == 0; return true;
    case op_NE: holds = cmp != 0; return true;
    default: return false;
    }
}

}  // namespace

bool is_numeric_element(const Element* e) {
    return e && (is_integral(*e) || e->type() == CV_FloatType);
}

bool element_truth(Element* e, bool& truth) {
    if (!is_numeric_element(e)) return false;
    if (is_integral(*e)) {
        long v = 0;
        if (!e->to_int64(v)) return false;
        truth = v != 0;
        return true;
    }
    double d = 0;
    if (!e->to_float(d)) return false;
    truth = d != 0;
    return true;
}

Element* integer_element_for(long value) {
    if (value >= INT_MIN && value <= INT_MAX) return new IntegerElement(static_cast<int>(value));
    return new Int64Element(value);
}

Element* numeric_arithmetic(Element& left, Element& right, Operator op) {
    Operands o;
    if (!read_operands(left, right, o)) return nullptr;
    return o.integral ? integer_arithmetic(o.ileft, o.iright, op) : float_arithmetic(o.fleft, o.fright, op);
}

Element* numeric_logical(Element& left, Element& right, Operator op) {
    if (op == op_AND || op == op_OR) {
        bool a = false, b = false;
        if (!element_truth(&left, a) || !element_truth(&right, b)) return nullptr;
        return new IntegerElement(op == op_AND ? (a && b) : (a || b));
    }
    Operands o;
    if (!read_operands(left, right, o)) return nullptr;
    if (!o.integral && (std::isnan(o.fleft) || std::isnan(o.fright))) return nullptr;
    const int cmp = o.integral ? order(o.ileft, o.iright) : order(o.fleft, o.fright);
    bool holds = false;
    if (!comparison_holds(cmp, op, holds)) return nullptr;
    return new IntegerElement(holds);
}

Element* numeric_negate(Element& value) {
    if (!is_numeric_element(&value)) return nullptr;
    if (is_integral(value)) {
        long v = 0;
        if (!value.to_int64(v) || v == LONG_MIN) return nullptr;
        return integer_element_for(-v);
    }
    double d = 0;
    if (!value.to_float(d)) return nullptr;
    return new FloatElement(-d);
}

Element* numeric_not(Element& value) {
    bool truth = false;
    if (!element_truth(&value, truth)) return nullptr;
    return new IntegerElement(!truth);
}
