// cvrunproxy: what cvrun's ssh client runs on the step's first machine,
// under the sshd the startd started for the step:
//   cvrunproxy -s STEP_ID [COMMAND WORDS ...]
// It names the step (CORV_STEP_ID, so that cvspawn and the step's other
// programs find it) and becomes the command, whose words the remote shell
// has already split, or the owner's login shell when there is none. Its
// exit status is the command's; 255 for a wrong call, 127 when the command
// is not found and 126 when it cannot be run.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "CommandFrame.h"

namespace {

constexpr const char* kName = "cvrunproxy";

[[noreturn]] void usage() {
    dprintfx(D_ALWAYS, "%s: Usage: %s -s step_id [command [argument ...]]\n", kName, kName);
    exit(255);
}

std::string login_shell() {
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(kName, CommandPrinters::SET_E, 0);
    Printer::setDefPrinter(printers.err_printer);
    if (argc < 3 || std::strcmp(argv[1], "-s") != 0 || !*argv[2]) usage();
    if (setenv("CORV_STEP_ID", argv[2], 1) != 0) {
        dprintfx(D_ALWAYS, "%s: cannot set CORV_STEP_ID: %s\n", kName, strerror(errno));
        return 255;
    }
    std::vector<char*> args(argv + 3, argv + argc);
    std::string shell, login_name;
    if (args.empty()) {
        // An interactive login shell, as ssh would have started it.
        shell = login_shell();
        login_name = "-" + shell.substr(shell.rfind('/') + 1);
        args.push_back(login_name.data());
    }
    args.push_back(nullptr);
    const char* program = shell.empty() ? args[0] : shell.c_str();
    execvp(program, args.data());
    const int error = errno;
    dprintfx(D_ALWAYS, "%s: cannot run %s: %s\n", kName, program, strerror(error));
    return error == ENOENT ? 127 : 126;
}
