#include "sdo/Element.h"

#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"

int Element::trace_sdo = 0;

string& Element::to_string(string& s) {
    s = "";
    return s;
}

Element* Element::allocate_int(int value) { return new IntegerElement(value); }

Element* Element::allocate_string(const string& value) { return new StringElement(value); }
