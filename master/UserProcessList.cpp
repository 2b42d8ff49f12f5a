/*
 * Changes to the list take its lock with p, lookups with pr, and v ends both. Callbacks run inside
 * the lock, so one that calls append or remove on the same list would wait for its own caller.
 */
#include "UserProcessList.h"

#include <algorithm>
#include <cstring>

#include "MasterUserProcess.h"

UserProcessList::~UserProcessList() {
    for (MasterUserProcess* p : entries_) p->rel_ref();
}

void UserProcessList::append(MasterUserProcess* p) {
    // Taken before p is visible in the list, so a concurrent remove cannot release a reference not
    // yet held.
    p->get_ref();
    lock_.p();
    entries_.push_back(p);
    lock_.v();
}

void UserProcessList::remove(MasterUserProcess* p, const std::function<void(MasterUserProcess&)>& before_release) {
    lock_.p();
    auto it = std::find(entries_.begin(), entries_.end(), p);
    const bool listed = it != entries_.end();
    if (listed) {
        if (before_release) before_release(*p);
        entries_.erase(it);
    }
    lock_.v();
    // Done outside the lock, as this may be the last reference; removing an unlisted p releases
    // nothing.
    if (listed) p->rel_ref();
}

bool UserProcessList::withFirst(int type, const char* step_id, const std::function<void(MasterUserProcess&)>& act) {
    lock_.pr();
    MasterUserProcess* found = nullptr;
    for (MasterUserProcess* p : entries_)
        if (p->type() == type && std::strcmp(p->stepId().data(), step_id) == 0) {
            found = p;
            break;
        }
    if (found) act(*found);
    lock_.v();
    return found != nullptr;
}

void UserProcessList::forEach(const std::function<void(MasterUserProcess&)>& act) {
    lock_.pr();
    for (MasterUserProcess* p : entries_) act(*p);
    lock_.v();
}

int UserProcessList::size() {
    lock_.pr();
    const int n = static_cast<int>(entries_.size());
    lock_.v();
    return n;
}
