#include "sdo/IntegerElement.h"

#include "fwork/CvStream.h"

string& IntegerElement::to_string(string& s) {
    s.sprintf("%d", value);
    return s;
}

int IntegerElement::to_int(int& v) {
    v = value;
    return 1;
}

int IntegerElement::to_int64(long& v) {
    v = value;
    return 1;
}

int IntegerElement::to_float(double& v) {
    v = value;
    return 1;
}

int IntegerElement::route(CvStream& stream) { return route_type(stream) && stream.route(value); }
