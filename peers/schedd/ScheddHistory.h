#ifndef CV_PEERS_SCHEDD_SCHEDDHISTORY_H
#define CV_PEERS_SCHEDD_SCHEDDHISTORY_H

#include <string>
#include <vector>

#include "JobQueue.h"

class GroupSyncAppender;

// Appends the accounting record of a step that ended (completed or
// removed) to the schedd's history file through `history`
// (job/StepHistory.h): its job's owner, the step's class, group and account
// from the job command file, the machines it ran on and its times. Returns
// once the record is on disk, its sync shared with the ends of other steps
// at the same time, so the caller answers for the end only after it. A
// record that cannot be written is logged; the step's end stands.
void record_step_history(GroupSyncAppender& history, const QueuedJob& job, const QueuedStep& step,
                         const std::vector<std::string>& machines, long ended);

#endif
