#include "sdo/CvFieldIds.h"

#include <cstring>

string specification_name(CV_Specification id) {
    switch (id) {
#define CV_SPECIFICATION_NAME(name, value) \
    case name:                             \
        return string(#name);
        CV_SPECIFICATION_LIST(CV_SPECIFICATION_NAME)
#undef CV_SPECIFICATION_NAME
    }
    return string(static_cast<int>(id));
}

CV_Specification specification_from_name(const char* name) {
    if (!name) return CV_VarEndOfContext;
#define CV_SPECIFICATION_FROM_NAME(field, value) \
    if (std::strcmp(name, #field) == 0) return field;
    CV_SPECIFICATION_LIST(CV_SPECIFICATION_FROM_NAME)
#undef CV_SPECIFICATION_FROM_NAME
    return CV_VarEndOfContext;
}
