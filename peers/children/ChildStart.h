#ifndef CV_PEERS_CHILDREN_CHILDSTART_H
#define CV_PEERS_CHILDREN_CHILDSTART_H

#include <sys/types.h>

#include <functional>

// How the root helpers (the schedd's monitor runner, the startd's starter
// spawner) start and reap their children. Both are single-threaded, so a
// child may still allocate between fork and exec.

// Blocks SIGCHLD and answers a signal descriptor that reads it (closed on
// exec, non-blocking), or -1: the helper reaps its children when it polls
// readable.
int child_signal_descriptor();

// The step at which start_child failed.
enum class ChildStartFailure { PIPE, FORK, EXEC };

// Forks a child that runs `set_up_and_exec` with no signal blocked: it sets
// the child up and execs, answering the error number when a step of it
// failed. Answers the child's pid once the exec succeeded; otherwise -1 with
// the error number in `err` and, when `failed` is given, the failed step in
// it (a child that failed has been reaped).
pid_t start_child(const std::function<int()>& set_up_and_exec, int& err, ChildStartFailure* failed = nullptr);

#endif
