// Display names of the resource-set kinds.
#include "config/RSetReq.h"

const char* enum_to_string(RSetSupportType type) {
    switch (type) {
        case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
        case RSET_CONS_CPUS: return "RSET_CONSUMABLE_CPUS";
        case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
        case RSET_NONE: return "RSET_NONE";
    }
    // Reached only by a value outside the four enumerators, such as a cast integer, so the answer
    // is never null.
    return "UNKNOWN";
}
