#ifndef CM_RECORDSSTATE_H
#define CM_RECORDSSTATE_H

#include "ClassRec.h"
#include "GroupRec.h"
#include "UserRec.h"
#include "thread/BTreeManager.h"

// What the daemon object holds for the records: the class records by name,
// and the user and group records of the process by name. A file below the
// daemon reaches it through records::state().
struct RecordsState {
    BTreeManager<ClassRec, char> classpath{class_name_compare};

    // The record of a name, created when missing.
    static UserRec* do_get_user(const char* name);
    static GroupRec* do_get_group(const char* name);
    static BTreeManager<UserRec, char> userpath;
    static BTreeManager<GroupRec, char> grouppath;
};

namespace records {
// The running daemon's records state; null when there is no daemon.
RecordsState* state();
}  // namespace records

#endif
