#include "sdo/StringElement.h"

string& StringElement::to_string(string& s) {
    s = value;
    return s;
}

// Texts have no stream form until the element stream form exists: every
// attempt to route one fails.
int StringElement::route(CvStream&) { return 0; }
