#ifndef CV_SDO_ARRAYELEMENT_H
#define CV_SDO_ARRAYELEMENT_H

#include "util/Vector.h"
#include "sdo/Element.h"

// A list of texts or of integers as one value (type CV_ArrayType, element
// type CV_StringType or CV_IntegerType). Its stream form: the type code, the
// element type (an XDR int), then the values as a vector (count, increment,
// each value). A decoded count is held to the stream's vector limit and
// every text to its string limit, so a peer cannot make a decode allocate
// more than it sends.
class ArrayElement : public Element {
public:
    ArrayElement() = default;
    explicit ArrayElement(const Vector<string>& v) : values(v) {}
    explicit ArrayElement(const Vector<int>& v) : kind_(CV_IntegerType), ints(v) {}

    CV_Type type() const override { return CV_ArrayType; }
    // The type of the array's elements.
    CV_Type element_type() const { return kind_; }
    // The values separated by blanks.
    string& to_string(string& s) override;
    // Copies the values into `v`: a SimpleVector<string> for texts, a
    // SimpleVector<int> for integers.
    int to_vector(GenericVector& v) override;
    // Reads a received element type other than CV_StringType and
    // CV_IntegerType as a failure.
    int route(CvStream& stream) override;
    Element* copy() override { return kind_ == CV_IntegerType ? new ArrayElement(ints) : new ArrayElement(values); }
    void clear() override {
        values.clear();
        ints.clear();
    }

    const Vector<string>& get() const { return values; }
    const Vector<int>& getInts() const { return ints; }
    int size() const { return kind_ == CV_IntegerType ? ints.size() : values.size(); }

private:
    CV_Type kind_ = CV_StringType;
    Vector<string> values{0, 5};
    Vector<int> ints{0, 5};
};

#endif
