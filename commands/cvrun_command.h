#ifndef CV_COMMANDS_CVRUN_COMMAND_H
#define CV_COMMANDS_CVRUN_COMMAND_H

// What cvrun prepares on this machine before it runs the command: the
// command with its program path made absolute, and the machine file that
// lists the step's machines.

#include <string>
#include <vector>

// A program path with a "/" that does not begin with one is taken from
// `cwd`: "./prog -x" becomes "CWD/prog -x", "bin/prog" "CWD/bin/prog".
// A bare program name (found through the search path) and an absolute
// path stay as they are, and so does everything after the first word.
std::string prepare_cmd_string(const std::string& command, const std::string& cwd);

// Writes one line per host into a new file of `dir` named after the step
// ("STEP.XXXXXX.machinefile", the Xs random), mode 0644: the file is made
// new, so nothing that already lies at its path is written through, and
// `dir` must be the caller's own or sticky, so nobody else can swap it.
// True with `path` set; false with `error` the errno of the failure and
// nothing left behind.
bool write_machine_file(const std::string& dir, const std::string& step_id, const std::vector<std::string>& hosts,
                        std::string& path, int& error);

// The environment the command runs with: `own` (cvrun's own entries, in
// their order) first, less every entry whose name `step` sets, then `step`
// (the step's variables, CORV_HOSTFILE and CORV_TOTAL_TASKS). A cvrun
// started inside another step thus gives its command the new step's
// CORV_STEP_ID and machine file, not the outer step's.
std::vector<std::string> merge_step_environment(const std::vector<std::string>& own,
                                                const std::vector<std::string>& step);

#endif
