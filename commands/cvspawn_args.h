#ifndef CV_COMMANDS_CVSPAWN_ARGS_H
#define CV_COMMANDS_CVSPAWN_ARGS_H

// The command line of cvspawn, cvspawn.stdio and cvspawn.sshd, which
// follows a remote shell's: the host first (possibly behind -q, -n, -x or
// -l and its value), then those options, then the command words.

#include <string>
#include <vector>

enum class SpawnForm { PLAIN, STDIO, SSHD, WRONG_NAME };

// The form the invocation name (argv[0] without its directory) asks for.
SpawnForm spawn_form(const std::string& name);
// The invocation name: what follows the last "/" of argv[0].
std::string spawn_name(const char* argv0);

// 1 when some argument, the program name included, contains `text`.
int find_args(const char* text, int argc, char** argv);
// Removes argv[index] when index is below argc: the later ones move down
// and argc drops by one.
void remove_arg(int index, int* argc, char** argv);

// What the command line asks for, after the name check, the "kill" and -v
// tests.
struct SpawnRequestArgs {
    enum Outcome { OK, NOT_ENOUGH, OPTION_ERROR };
    Outcome outcome = OK;
    std::string host;
    // Each command word followed by one blank; empty without words, and
    // for the sshd form, which takes no command.
    std::string command;
    // The trace lines of the host search, in order.
    std::vector<std::string> traces;
};

// Finds the host, removes it from argv and, except for the sshd form,
// walks the options ("+l:nqx") and joins the command words. argv is
// changed (the host goes).
SpawnRequestArgs parse_spawn_args(SpawnForm form, int argc, char** argv);

#endif
