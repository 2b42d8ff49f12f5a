#ifndef CV_PEERS_STARTD_RUNNINGSTEP_H
#define CV_PEERS_STARTD_RUNNINGSTEP_H

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "util/FileDesc.h"
#include "thread/Event.h"
#include "Startd.h"
#include "StarterOrder.h"

// A task's starter, from the start request until the spawner tells its
// end; guarded by the startd's mutex.
struct SpawnedTask {
    pid_t starter_pid = 0;
    bool ended = false;
    int kept_fd = -1;   // closed once the starter ended (an sshd's report pipe)
};

// A step this startd runs through a starter; the fields that change are
// guarded by the startd's mutex.
struct Startd::RunningStep {
    std::string id;
    std::string job_class;  // the step's class, which its initiator counts for
    pid_t starter_pid = 0;  // once the spawner started it
    std::atomic<int> starter_status{0};
    Event ended;              // the starter ended
    pid_t step_pid = 0;       // the step's process group, once started
    bool vacating = false;    // ended by a flush: reported as vacated
    bool ended_line = false;  // its starter reported the step's end
    bool suspended = false;   // its process group was stopped on a suspend order
    StarterOrder order;       // what the step's tasks run as and with
    // The starters of its tasks that run (StartdTasks.cpp).
    std::set<std::shared_ptr<SpawnedTask>> tasks;
    bool tasks_ended = false;   // the step ended: its tasks were told to end
};

// A task's starter waiting for its order until the requester has the
// answer (StartdTasks.cpp).
struct Startd::PendingTask {
    FileDesc* order_pipe = nullptr;  // the write end of the starter's standard input
    StarterOrder order;
    TaskOrder task;
    ~PendingTask() { delete order_pipe; }
};

#endif
