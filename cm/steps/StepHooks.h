#ifndef CM_STEPHOOKS_H
#define CM_STEPHOOKS_H

#include "util/string.h"

class cmStep;

// What the queues ask of a step's job and schedd that other parts of the
// daemon provide: the step's outbound transactions and its job's counts.
// Until those are in the build each hook says so once (NotYetBuilt) and
// does nothing else.

// Queues a not-run notice for the step to the schedd of its schedd machine.
void send_not_run_notice(cmStep* step);
// What an immediate step that did not get machines in a cycle, and has no
// message of its own, is told.
string not_considered_message(cmStep* step);
// The step became eligible at `when`: the time is kept, the schedd is told.
void notify_eligible(cmStep* step, long when);
// Cancels the step's outbound transactions.
void purge_step_transactions(cmStep* step);
// The step's job (when it has one): one of its active steps ended
// (cmJob::job_completed); one of its steps is terminated
// (cmJob::job_terminated).
void job_step_completed(cmStep* step);
void job_step_terminated(cmStep* step);

#endif
