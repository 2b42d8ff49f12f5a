#ifndef CV_COMMANDS_CVRUN_EVENTS_H
#define CV_COMMANDS_CVRUN_EVENTS_H

// What cvrun makes of the job's events: while it waits for the allocation,
// and while the command runs.

#include <string>

// The answers of one wait for an event of the job.
enum CvrunEvent { CVRUN_STATUS_EVENT = 0, CVRUN_TIMER_EVENT = 1, CVRUN_ERROR_EVENT = -1 };

// The first event after the request: 0 when the step runs on at least one
// machine, otherwise a negative value with `message` the line to print
// ("" for none). `state` is the step's state code, `iwait` the -w seconds.
int allocation_outcome(int event, int state, bool has_machine, int iwait, std::string& message);

// An event while the command runs: true when the run goes on (the step
// reported RUNNING again); `message` is the line to print either way.
bool run_goes_on(int event, int state, std::string& message);

#endif
