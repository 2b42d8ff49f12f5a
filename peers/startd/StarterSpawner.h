#ifndef CV_PEERS_STARTD_STARTERSPAWNER_H
#define CV_PEERS_STARTD_STARTERSPAWNER_H

#include <sys/types.h>

#include <set>
#include <string>

#include "SpawnerWire.h"

// The starter spawner: a small single-threaded helper the startd starts
// while it is still root, so that the startd itself can give root up for
// good. It takes requests from the startd over `fd` (its end of a
// sequenced socket pair; SpawnerWire.h): it starts `starter` (a fixed
// program, never one the startd names) with the two descriptors passed,
// signals the starters it started, and signals a step's process group
// only when the group's leader is a child of one of them. It answers each
// request, and tells each starter's end. When the startd closes its end
// the spawner takes no more requests, waits for its starters (which end
// their steps once their startd is gone) and returns.
class StarterSpawner {
public:
    StarterSpawner(int fd, std::string starter);
    StarterSpawner(const StarterSpawner&) = delete;
    StarterSpawner& operator=(const StarterSpawner&) = delete;

    int run();

private:
    void take(const SpawnerRequest& request, const int* fds, int fd_count);
    // Answers the starter's pid, or -1 with the error number in `err`.
    pid_t start(int order_fd, int report_fd, int& err);
    bool leaderIsAStartersChild(pid_t group) const;
    void reap();
    void answer(const SpawnerAnswer& a);

    int fd_;
    std::string starter_;
    bool closed_ = false;
    std::set<pid_t> starters_;
};

#endif
