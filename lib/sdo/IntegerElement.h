/*
 * Declares the element that holds one int, whose copies are independent objects.
 */
#ifndef CV_SDO_INTEGERELEMENT_H
#define CV_SDO_INTEGERELEMENT_H

#include "sdo/Element.h"

// A 32-bit integer value.
class IntegerElement : public Element {
public:
    // Being explicit, it keeps a bare int from turning into a temporary element unnoticed.
    explicit IntegerElement(int v = 0) : value(v) {}

    CV_Type type() const override { return CV_IntegerType; }
    string& to_string(string& s) override;
    int to_int(int& v) override;
    int to_int64(long& v) override;
    int to_float(double& v) override;
    int route(CvStream& stream) override;
    Element* arithmetic(Element* other, Operator op) override;
    Element* logical(Element* other, Operator op) override;
    Element* unary_plus() override { return copy(); }
    Element* unary_minus() override;
    Element* unary_not() override;
    Element* copy() override { return new IntegerElement(value); }
    // Resets the value but not the type, so the element can still be passed to route_decode for
    // another integer.
    void clear() override { value = 0; }

    int get() const { return value; }
    void set(int v) { value = v; }

private:
    int value;
};

#endif
