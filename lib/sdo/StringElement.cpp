/*
 * Routes a text value after its type and compares two texts, giving a new IntegerElement.
 */
#include "sdo/StringElement.h"

#include "sdo/CvStream.h"
#include "sdo/IntegerElement.h"

string& StringElement::to_string(string& s) {
    s = value;
    return s;
}

int StringElement::route(CvStream& stream) { return route_type(stream) && stream.route(value); }

Element* StringElement::logical(Element* other, Operator op) {
    // Null means that no comparison took place, not that the texts differ.
    if (!other || other->type() != CV_StringType || (op != op_EQ && op != op_NE)) return nullptr;
    const bool equal = value == static_cast<StringElement*>(other)->value;
    return new IntegerElement(op == op_EQ ? equal : !equal);
}
