/*
 * Turns a list of texts or integers into text, a caller's vector or stream data. kind_ decides
 * which of the two vectors counts, and the other is ignored.
 */
#include "sdo/ArrayElement.h"

#include "util/Printer.h"
#include "sdo/CvStream.h"

string& ArrayElement::to_string(string& s) {
    // Integers 3 and 5 give "3 5"; an empty list gives an empty text.
    s = "";
    for (int i = 0; i < size(); ++i) {
        if (i) s += " ";
        if (kind_ == CV_IntegerType)
            s += string(std::to_string(ints[i]).c_str());
        else
            s += values[i];
    }
    return s;
}

int ArrayElement::to_vector(GenericVector& v) {
    if (kind_ == CV_IntegerType) {
        auto* numbers = dynamic_cast<SimpleVector<int>*>(&v);
        // The type test comes before clear(), so a vector of the wrong kind keeps its contents.
        if (!numbers) return 0;
        numbers->clear();
        for (int i = 0; i < ints.size(); ++i) numbers->insert(ints[i]);
        return 1;
    }
    auto* texts = dynamic_cast<SimpleVector<string>*>(&v);
    if (!texts) return 0;
    texts->clear();
    for (int i = 0; i < values.size(); ++i) texts->insert(values[i]);
    return 1;
}

int ArrayElement::route(CvStream& stream) {
    if (!route_type(stream)) return 0;
    int kind = element_type();
    if (!stream.route(kind)) return 0;
    if (stream.decoding()) {
        if (kind != CV_StringType && kind != CV_IntegerType) {
            dprintfx(D_ALWAYS, "%s: received an array of %s (%d) where an array of texts or integers was expected.\n",
                     dprintf_command(), type_to_string(kind), kind);
            return 0;
        }
        // Set only after the check, so a refused type leaves the old kind in place, and before the
        // values are read, because it picks the vector that receives them.
        kind_ = static_cast<CV_Type>(kind);
    }
    return kind_ == CV_IntegerType ? ints.route(stream) : values.route(stream);
}

Element* Element::allocate_array(CV_Type element_type, const Vector<string>& values) {
    if (element_type != CV_StringType) return nullptr;
    return new ArrayElement(values);
}

Element* Element::allocate_array(CV_Type element_type, const Vector<int>& values) {
    if (element_type != CV_IntegerType) return nullptr;
    return new ArrayElement(values);
}
