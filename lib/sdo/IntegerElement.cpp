#include "sdo/IntegerElement.h"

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

// Integers have no stream form until the element stream form exists: every
// attempt to route one fails.
int IntegerElement::route(CvStream&) { return 0; }
