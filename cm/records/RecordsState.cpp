/*
 * Looks up the process-wide user and group records by name and creates one, with its limits read
 * from configuration, the first time a name is asked for.
 */
#include "RecordsState.h"

#include <new>

#include "util/Printer.h"

BTreeManager<UserRec, char> RecordsState::userpath{user_name_compare, 32};
BTreeManager<GroupRec, char> RecordsState::grouppath{group_name_compare, 32};

UserRec* RecordsState::do_get_user(const char* name) {
    auto* key = const_cast<char*>(name);
    if (UserRec* found = userpath.do_find(key)) return found;
    auto* rec = new (std::nothrow) UserRec(name);
    if (!rec) cvexcept("No storage for a user record.");
    // Filed under the record's own copy of the name, which lasts as long as the record.
    userpath.do_enqueue(rec, rec->name);
    return rec;
}

GroupRec* RecordsState::do_get_group(const char* name) {
    auto* key = const_cast<char*>(name);
    if (GroupRec* found = grouppath.do_find(key)) return found;
    auto* rec = new (std::nothrow) GroupRec(name);
    if (!rec) cvexcept("No storage for a group record.");
    grouppath.do_enqueue(rec, rec->name);
    return rec;
}
