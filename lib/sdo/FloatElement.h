/*
 * Declares the element that holds one double, whose copies are independent objects.
 */
#ifndef CV_SDO_FLOATELEMENT_H
#define CV_SDO_FLOATELEMENT_H

#include "sdo/Element.h"

// A double-precision value.
class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0) : value(v) {}

    CV_Type type() const override { return CV_FloatType; }
    string& to_string(string& s) override;
    int to_int(int& v) override;
    int to_int64(long& v) override;
    int to_float(double& v) override;
    int route(CvStream& stream) override;
    Element* arithmetic(Element* other, Operator op) override;
    Element* logical(Element* other, Operator op) override;
    // Returns a new element, not this one, so result and operand can be given up separately.
    Element* unary_plus() override { return copy(); }
    Element* unary_minus() override;
    Element* unary_not() override;
    // Replaces the base version, which returns this; the caller owns the new element and gives it
    // up with deallocate().
    Element* copy() override { return new FloatElement(value); }
    void clear() override { value = 0; }

    double get() const { return value; }
    void set(double v) { value = v; }

private:
    double value;
};

#endif
