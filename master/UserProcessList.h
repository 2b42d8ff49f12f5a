#ifndef MASTER_USERPROCESSLIST_H
#define MASTER_USERPROCESSLIST_H

#include <functional>
#include <vector>

#include "thread/Semaphore.h"

class MasterUserProcess;

// The tools the master runs for job steps while they run: abort orders and
// verify requests find them here, and shutdown and restart end them. The
// list holds one reference on each entry. Its lock is never held while a
// tool is waited for.
class UserProcessList {
public:
    UserProcessList() = default;
    UserProcessList(const UserProcessList&) = delete;
    UserProcessList& operator=(const UserProcessList&) = delete;
    ~UserProcessList();

    // Appends `p` with a reference of the list's own.
    void append(MasterUserProcess* p);
    // Removes `p` and gives back the list's reference; `before_release` runs
    // under the list's lock first (to read what an abort marked).
    void remove(MasterUserProcess* p, const std::function<void(MasterUserProcess&)>& before_release = {});
    // Runs `act` on the first entry of `type` working for `step_id`, under
    // the lock held for read; false when there is none.
    bool withFirst(int type, const char* step_id, const std::function<void(MasterUserProcess&)>& act);
    // Runs `act` on every entry under the lock held for read.
    void forEach(const std::function<void(MasterUserProcess&)>& act);
    int size();

private:
    Semaphore lock_{1, 0};
    std::vector<MasterUserProcess*> entries_;
};

#endif
