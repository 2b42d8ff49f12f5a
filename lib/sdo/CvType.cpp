/*
 * Expands the list that also defines the enumerators into a switch, so codes and names cannot
 * drift apart.
 */
#include "sdo/CvType.h"

const char* type_to_string(int type) {
    switch (type) {
#define CV_TYPE_NAME(name, value) \
    case value:                   \
        return #name;
        CV_TYPE_LIST(CV_TYPE_NAME)
#undef CV_TYPE_NAME
    case CV_ScaleAcrossUNUSED:
        return "ScaleAcrossUNUSED";
    case CV_MaxType:
        return "Max";
    default:
        return "UNKNOWN";
    }
}
