#ifndef CV_FWORK_ELEMENTRECORD_H
#define CV_FWORK_ELEMENTRECORD_H

#include <vector>

class Element;

// The bytes of `e` in its self-describing element form, as one record would
// carry them (record marks left out): what a transaction sends as a counted
// buffer for the peer to decode later. Empty when `e` cannot be encoded.
std::vector<unsigned char> element_record(Element& e);

#endif
