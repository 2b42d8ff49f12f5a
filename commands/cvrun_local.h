#ifndef CV_COMMANDS_CVRUN_LOCAL_H
#define CV_COMMANDS_CVRUN_LOCAL_H

// The child side of a local run: the step's environment and the owner's
// shell, then the command in place of the child.

#include <string>
#include <vector>

class Job;
class Step;

// The owner's login shell, /bin/sh when the user database names none.
std::string get_user_shell(const char* user);

// The command's environment: the process's own entries, the step's
// variables (for `hosts`, the machine of each task), then CORV_HOSTFILE
// and CORV_TOTAL_TASKS; names the step sets are dropped from the own
// entries (merge_step_environment).
std::vector<std::string> local_step_environment(Step* step, const std::vector<std::string>& hosts,
                                                const std::string& machine_file, char** own);

// Runs the prepared command (an interactive shell when it is empty) under
// the owner's shell with the step's environment; exits 255 when it cannot.
[[noreturn]] void exec_local_command(Job* job, Step* step, const std::string& command,
                                     const std::vector<std::string>& hosts, const std::string& machine_file);

#endif
