#ifndef CM_STEPRAS_H
#define CM_STEPRAS_H

#include <vector>

#include "util/string.h"

class cmStep;

// Job-life RAS records of a step's state changes. They are written only
// when the default RAS module has job-life records on and the step's
// job-trace flag is set; job_life_ras_wanted answers that test.
bool job_life_ras_wanted(cmStep* step);

// One informational record: subject "State of step <id> changed, driven by
// a <driver>.", reporter "<daemon> on <host>", message "Step <id> state
// changed <old>(old)-><cur>(cur)-><new>(new).", one detail per entry of
// `details` in order, and the step id. Nothing when not wanted.
void send_step_state_ras(cmStep* step, const char* driver, int new_state, const std::vector<string>& details);
// The same with `raw_data` as the record's raw data.
void send_step_state_ras(cmStep* step, const char* driver, int new_state, const std::vector<string>& details,
                         const string& raw_data);

// `detail`, then the step's scheduling messages, when it has any: ">:Reason:"
// and the messages as one ">>:" line.
std::vector<string> state_ras_details(cmStep* step, const char* detail);

// `text` with every line break replaced by `with`; a final line break is
// replaced too.
string replace_line_breaks(const string& text, const char* with);

// The hold record of a step entering (new_state HOLD) or leaving (IDLE) its
// hold: one detail ">:<entry>" per holdMsgs entry, the entries' line breaks
// replaced by ">:" when `entering`. Then holdMsgs is emptied and
// holdLastDriver becomes "unknown". Nothing when not wanted.
void send_hold_ras(cmStep* step, int new_state, bool entering);

#endif
