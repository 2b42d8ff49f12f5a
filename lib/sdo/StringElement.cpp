#include "sdo/StringElement.h"

#include "fwork/CvStream.h"

string& StringElement::to_string(string& s) {
    s = value;
    return s;
}

int StringElement::route(CvStream& stream) { return route_type(stream) && stream.route(value); }
