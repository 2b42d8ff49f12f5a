#ifndef CV_UTIL_TYPENAME_H
#define CV_UTIL_TYPENAME_H

#include "util/string.h"

// The type argument's name in a compiler's signature text of a function
// template with one parameter T ("... [with T = Name]" or "... [T = Name]").
string type_name_from_signature(const char* signature);

// The name of T as signatures show it, for reference labels and traces of
// templates ("[with Object = CvMachine, Attribute = Status]").
template <class T>
const char* type_name_of() {
    static const string name = type_name_from_signature(__PRETTY_FUNCTION__);
    return name.data();
}

#endif
