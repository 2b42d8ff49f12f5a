#include "sdo/CvFieldIds.h"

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
