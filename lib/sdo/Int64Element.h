/*
 * Declares the element that holds one long, whose copies are independent objects.
 */
#ifndef CV_SDO_INT64ELEMENT_H
#define CV_SDO_INT64ELEMENT_H

#include "sdo/Element.h"

// A 64-bit integer value.
class Int64Element : public Element {
public:
    // The default lets route_decode make an element before its value is known and then read the
    // body into it.
    explicit Int64Element(long v = 0) : value(v) {}

    CV_Type type() const override { return CV_Int64Type; }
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
    Element* copy() override { return new Int64Element(value); }
    void clear() override { value = 0; }

    long get() const { return value; }
    void set(long v) { value = v; }

private:
    // Holds 64 bits only where long is that wide, which the "%ld" format and the long-based
    // conversions go along with.
    long value;
};

#endif
