#ifndef CV_PEERS_SCHEDD_SCHEDDHISTORY_H
#define CV_PEERS_SCHEDD_SCHEDDHISTORY_H

#include <string>
#include <vector>

#include "JobQueue.h"

// Appends the accounting record of a step that ended (completed or
// removed) to the history file of the spool directory (job/StepHistory.h):
// its job's owner, the step's class, group and account from the job command
// file, the machines it ran on and its times. A record that cannot be
// written is logged; the step's end stands.
void record_step_history(const std::string& spool_directory, const QueuedJob& job, const QueuedStep& step,
                         const std::vector<std::string>& machines, long ended);

#endif
