#ifndef CV_THREAD_SERVICEGROUP_H
#define CV_THREAD_SERVICEGROUP_H

#include <functional>
#include <map>

#include "thread/Condition.h"
#include "util/Mutex.h"

// The one owner of a set of service threads (a process object's connection
// threads and workers). Threads are started through the group, which counts
// them until their bodies return; stop() refuses further starts and runs the
// stop hooks the threads' owners registered (each wakes what its threads
// block on: shuts a socket down, posts an event), and join() waits until the
// last body has returned. So whatever the bodies use may be freed once
// join() returns.
//
// A body must end once the group stops (its owner's hook makes it); a body
// may test stopping() in its loop. A start and a hook removal may happen on
// any thread, also on one of the group's own; stop() and join() must not be
// called from the group's own threads (join would wait for itself).
class ServiceGroup {
public:
    explicit ServiceGroup(const char* name);
    // Stops and joins.
    ~ServiceGroup();
    ServiceGroup(const ServiceGroup&) = delete;
    ServiceGroup& operator=(const ServiceGroup&) = delete;

    // Starts `body` on a new library thread named `name` (Thread::start with
    // `kind`). Answers the thread's number, or a negative value when the
    // group is stopping (-ESHUTDOWN, nothing logged) or no thread could be
    // made (the negated error, logged by Thread::start); then `body` never
    // runs and is destroyed on the calling thread.
    int start(std::function<void()> body, const char* name, int kind = 0);

    // Registers `hook` to run once when the group stops; answers its id
    // (0 when the group has stopped already: the hook is not kept and the
    // caller must not wait for a wake-up). Hooks run on the stopping thread,
    // without the group's lock, and must be short.
    int addStopHook(std::function<void()> hook);
    // Forgets a hook: once this returns it is not running and will not run.
    // Not to be called holding a lock the hook takes.
    void removeStopHook(int id);

    bool stopping();
    // Refuses new starts and runs every registered hook, once; later calls
    // do nothing.
    void stop();
    // Waits until every body started through the group has returned. Gives
    // up the calling thread's configuration holds while it waits.
    void join();
    // Bodies that have not returned yet.
    int live();

    const char* name() const { return name_; }

private:
    struct Launch;
    static void runBody(void* launch);
    void ended();

    const char* name_;
    Mutex mtx_;
    Condition changed_;
    int live_ = 0;
    bool stopping_ = false;
    int next_hook_ = 1;
    std::map<int, std::function<void()>> hooks_;
    int running_hook_ = 0;   // the id of the hook stop() runs, or 0
};

#endif
