#include "sdo/ArrayElement.h"

#include "fwork/CvStream.h"
#include "util/Printer.h"

string& ArrayElement::to_string(string& s) {
    s = "";
    for (int i = 0; i < values.size(); ++i) {
        if (i) s += " ";
        s += values[i];
    }
    return s;
}

int ArrayElement::to_vector(GenericVector& v) {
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
    if (stream.decoding() && kind != element_type()) {
        dprintfx(D_ALWAYS, "%s: received an array of %s (%d) where an array of %s (%d) was expected.\n",
                 dprintf_command(), type_to_string(kind), kind, type_to_string(element_type()), element_type());
        return 0;
    }
    return values.route(stream);
}

Element* Element::allocate_array(CV_Type element_type, const Vector<string>& values) {
    if (element_type != CV_StringType) return nullptr;
    return new ArrayElement(values);
}
