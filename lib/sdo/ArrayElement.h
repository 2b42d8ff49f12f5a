#ifndef CV_SDO_ARRAYELEMENT_H
#define CV_SDO_ARRAYELEMENT_H

#include "sdo/Element.h"
#include "util/Vector.h"

// A list of texts as one value (type CV_ArrayType, element type
// CV_StringType). Its stream form: the type code, the element type (an XDR
// int), then the texts as a vector (count, increment, each text). A decoded
// count is held to the stream's vector limit and every text to its string
// limit, so a peer cannot make a decode allocate more than it sends.
class ArrayElement : public Element {
public:
    ArrayElement() = default;
    explicit ArrayElement(const Vector<string>& v) : values(v) {}

    CV_Type type() const override { return CV_ArrayType; }
    // The type of the array's elements.
    CV_Type element_type() const { return CV_StringType; }
    // The texts separated by blanks.
    string& to_string(string& s) override;
    // Copies the texts into `v`, which must be a SimpleVector<string>.
    int to_vector(GenericVector& v) override;
    // Reads a received element type that is not CV_StringType as a failure.
    int route(CvStream& stream) override;
    Element* copy() override { return new ArrayElement(values); }
    void clear() override { values.clear(); }

    const Vector<string>& get() const { return values; }
    int size() const { return values.size(); }

private:
    Vector<string> values{0, 5};
};

#endif
