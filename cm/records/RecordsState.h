#ifndef CM_RECORDSSTATE_H
#define CM_RECORDSSTATE_H

#include "ClassRec.h"
#include "util/BTreeManager.h"

// What the daemon object holds for the records: the class records by name.
// A file below the daemon reaches it through records::state().
struct RecordsState {
    BTreeManager<ClassRec, char> classpath{class_name_compare};
};

namespace records {
// The running daemon's records state; null when there is no daemon.
RecordsState* state();
}  // namespace records

#endif
