#include "job/MigrateUpdateData.h"

Element* MigrateUpdateData::fetch(const char* name) {
    const CV_Specification id = specification_from_name(name);
    return id == CV_VarEndOfContext ? nullptr : fetch(id);
}
