#ifndef CV_COMMANDS_CVCTL_RUNS_H
#define CV_COMMANDS_CVCTL_RUNS_H

// How cvctl runs programs: on this machine by argument vector, on another
// machine through the remote shell. The remote shell hands the words after
// the host to a shell on the other machine, which parses them again, so
// every word travels single-quoted and comes out there as it was typed.

#include <string>
#include <vector>

namespace cvctl {

// The word in single quotes, each quote in it written '\'' (close, an
// escaped quote, open again): the shell reads it back as the one word.
std::string shell_quote(const std::string& word);

// "LANG=" and the value when the value has the form of a locale name
// ("C", "en_US.UTF-8", "de_DE@euro"); "" for an unset, empty or other value,
// which is then not passed at all. The assignment has to stay unquoted to
// be an assignment for the remote shell, hence the form check.
std::string lang_assignment(const char* value);

// The remote shell's argument vector for running `command` on `host`:
// the program, the host, "-n" when `no_input`, then the command's words,
// each quoted except a leading LANG assignment from lang_assignment.
std::vector<std::string> remote_run(const std::string& rsh, const std::string& host, bool no_input,
                                    const std::vector<std::string>& command);

// Runs the program argv[0] with `argv` (no shell, no path search) and waits
// for it. The child gets this process's standard input, output and error
// and its environment; every other descriptor is closed in it. Answers -1
// when the program could not be started, else its wait status.
int run_and_wait(const std::vector<std::string>& argv);

// The wait status of a program that ran and exited 0.
bool ran_cleanly(int wait_status);

}  // namespace cvctl

#endif
