#ifndef CV_SDO_STRINGELEMENT_H
#define CV_SDO_STRINGELEMENT_H

#include "sdo/Element.h"

// A text value.
class StringElement : public Element {
public:
    StringElement() = default;
    explicit StringElement(const string& v) : value(v) {}

    CV_Type type() const override { return CV_StringType; }
    string& to_string(string& s) override;
    int route(CvStream& stream) override;
    // Texts compare with texts only, by == and != and with regard to case;
    // every other operation has no result.
    Element* logical(Element* other, Operator op) override;
    Element* copy() override { return new StringElement(value); }
    void clear() override { value = ""; }

    const string& get() const { return value; }
    void set(const string& v) { value = v; }

private:
    string value;
};

#endif
