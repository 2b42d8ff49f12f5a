#ifndef CV_COMMANDS_CVRUN_REMOTE_H
#define CV_COMMANDS_CVRUN_REMOTE_H

// A remote run: an sshd for the step on its first machine (cvspawn.sshd
// asks that machine's startd), then the system's ssh client to it, where
// cvrunproxy runs the command inside the step.

#include <string>
#include <vector>

// The system's ssh client; fixed, as no configuration names it.
inline constexpr const char* kSshClient = "/usr/bin/ssh";

// Starts the step's sshd on `machine` with cvspawn.sshd (found through the
// search path, with CORV_STEP_ID set for it): the sshd's port, or a
// negative value once the reason was said.
int start_sshd_on_master(const std::string& step_id, const std::string& machine);

// The ssh client's arguments: a remote terminal (-t) only when `command`
// is empty, which then runs no command but the owner's shell; otherwise
// the prepared command as one last argument.
std::vector<std::string> remote_argv(int port, const std::string& machine, const std::string& step_id,
                                     const std::string& command);

// The same as one line, as the messages name the run.
std::string remote_command_line(int port, const std::string& machine, const std::string& step_id,
                                const std::string& command);

// A step id or machine name ssh and the remote shell take as one plain
// word: letters, digits, ".", "-" and "_", not starting with "-".
bool plain_word(const std::string& word);

// Runs the ssh client in place of the child; exits 255 when it cannot.
[[noreturn]] void exec_remote_command(const std::vector<std::string>& args);

#endif
