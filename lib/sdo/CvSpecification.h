#ifndef CV_SDO_CVSPECIFICATION_H
#define CV_SDO_CVSPECIFICATION_H

#include "util/string.h"

// Field identifiers of the self-describing objects: on the wire each field of
// a context travels behind its identifier. Every class owns a range of its
// own, bounded by an ORIGIN and a MAX identifier that name no field.
//
// Add identifiers by adding lines to CV_SPECIFICATION_LIST; the enumerator's
// name is also its display name (specification_name).
//
// CV_VarEndOfContext follows the last field of a context on the wire; it is
// never a field.
#define CV_SPECIFICATION_LIST(X)             \
    X(CV_VarEndOfContext, 0)                 \
    X(CV_VarContextListORIGIN, 5000)         \
    X(CV_VarContextListItems, 5001)          \
    X(CV_VarContextListRefreshRoute, 5002)   \
    X(CV_VarContextListOwner, 5003)          \
    X(CV_VarContextListLocate, 5004)         \
    X(CV_VarContextListMAX, 5005)

enum CV_Specification : int {
#define CV_SPECIFICATION_ENUMERATOR(name, value) name = value,
    CV_SPECIFICATION_LIST(CV_SPECIFICATION_ENUMERATOR)
#undef CV_SPECIFICATION_ENUMERATOR
};

// The name of a field identifier; the identifier in decimal when it has none.
string specification_name(CV_Specification id);

#endif
