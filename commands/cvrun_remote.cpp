/*
 * Reaches the step's machine in two stages: start_sshd_on_master runs a spawner program and reads
 * a port number from its output, and exec_remote_command then replaces the process with an ssh
 * client that connects to that port. remote_argv builds the client's arguments in between, and
 * remote_command_line gives the same call as one line of text. The step id reaches the spawner
 * through the environment and the remote side as an argument.
 */
#include "cvrun_remote.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/Printer.h"
#include "cmdutil.h"
#include "cvrun_options.h"

extern char** environ;

namespace {

constexpr uint64_t D_CVRUN_TRACE = 0x20002;
constexpr uint64_t D_CVRUN_SPAWN = 0x20000;
constexpr uint64_t D_CVRUN_DUMP = 0x400000;
constexpr size_t kLineLimit = 1023;

void unable_to_start(const std::string& shown, const std::string& detail) {
    dprintfx(CMD_MSG, 1, 15, "%1$s: 2544-260 Unable to start child processs to execute \"%2$s\". %3$s.\n", CVRUN_NAME,
             shown.c_str(), detail.c_str());
}

// cvspawn.sshd's first line (without a shell), and how it ended; false
// when it could not be started.
bool run_spawner(const std::string& machine, std::string& line, int& status) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the spawned program, apart from the copy that dup2
    // puts on its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        // An ignored SIGCHLD would be inherited through exec and could keep the spawner from
        // collecting its own children's status.
        signal(SIGCHLD, SIG_DFL);
        execlp("cvspawn.sshd", "cvspawn.sshd", machine.c_str(), static_cast<char*>(nullptr));
        // A program that cannot be executed shows up as return code 127 in the caller's exit
        // status check, not as a false result here.
        _exit(127);
    }
    // The parent must drop its write end, or the reads below would never see the end of the
    // output.
    close(out[1]);
    char c = 0;
    // Takes one byte at a time up to a newline, the end of the output or 1023 characters. An
    // interrupted read is repeated, and the `n != 1` test keeps its stale byte out of the line.
    for (ssize_t n; line.size() < kLineLimit && ((n = read(out[0], &c, 1)) == 1 || (n < 0 && errno == EINTR));) {
        if (n != 1) continue;
        if (c == '\n') break;
        line += c;
    }
    // The rest is read and dropped: a spawner that says more than one line
    // must not die of a closed pipe before its status is known.
    char rest[512];
    for (ssize_t n; (n = read(out[0], rest, sizeof rest)) > 0 || (n < 0 && errno == EINTR);) {}
    close(out[0]);
    pid_t reaped = -1;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    // -1 marks a status that could not be collected; the caller tests for it before it uses the
    // wait macros.
    if (reaped != pid) status = -1;
    return true;
}

// The whole line as a decimal number; false for anything else.
bool port_of(const std::string& line, int& port) {
    // Negative numbers are let through, so that a spawner's answer of -3 appears as -3 in the
    // caller's message instead of a general -1.
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old value would look
    // like a failure.
    errno = 0;
    const long value = std::strtol(line.c_str(), &end, 10);
    if (line.empty() || *end != '\0' || errno != 0 || value < -65535 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

// Takes names such as "node-1.site_a" and refuses "", "a b", "a;b" and "-p"; a leading dash could
// be read as an option.
bool plain_word(const std::string& word) {
    if (word.empty() || word[0] == '-') return false;
    for (char c : word)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

int start_sshd_on_master(const std::string& step_id, const std::string& machine) {
    const std::string entry = "CORV_STEP_ID=" + step_id;
    // Set in this process so that the forked spawner inherits it; it stays set afterwards, also
    // for a client started from here.
    if (setenv("CORV_STEP_ID", step_id.c_str(), 1) != 0) {
        dprintfx(CMD_MSG, 2, 238, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", CVRUN_NAME,
                 entry.c_str());
        return -1;
    }
    const std::string shown = "cvspawn.sshd " + machine;
    std::string line;
    int status = 0;
    // False covers a failed pipe as well as a failed fork.
    if (!run_spawner(machine, line, status)) {
        unable_to_start(shown, "Call to popen returned NULL.\n");
        return -1;
    }
    dprintfx(D_CVRUN_SPAWN, "%s : popen is successful.\n", "start_sshd_on_master");
    if (status == -1) {
        unable_to_start(shown, "Call to pclose returned -1.\n");
        return -1;
    }
    if (WIFSIGNALED(status)) {
        dprintfx(CMD_MSG, 21, 13, "%s: The program, %s, terminated with a signal %d.\n", CVRUN_NAME, shown.c_str(),
                 WTERMSIG(status));
        return -1;
    }
    if (WEXITSTATUS(status) != 0) {
        dprintfx(CMD_MSG, 67, 4, "%1$s: The program, %2$s, terminated with return code %3$d.\n", CVRUN_NAME,
                 shown.c_str(), WEXITSTATUS(status));
        return -1;
    }
    int port = -1;
    // A line that is no number is no port: said as the starter's failure.
    if (!port_of(line, port)) port = -1;
    dprintfx(D_CVRUN_TRACE, "%d was returned by the starter on node %s.\n", port, machine.c_str());
    // Zero is a failure too: it is printed as 0, but the caller gets -1, so every result above 0
    // is a usable port.
    if (port <= 0)
        dprintfx(CMD_MSG, 67, 16,
                 "%1$s: 2544-260 The Corvane Starter was unable to start an sshd process on %2$s. %3$d "
                 "was returned.\n",
                 CVRUN_NAME, machine.c_str(), port);
    return port > 0 ? port : -1;
}

// For port 4022, machine "n1", step "s.0" and command "ls -l" the words after the client are -p,
// 4022, n1, cvrunproxy, -s, s.0 and "ls -l" as one argument. An empty command adds -t instead, as
// ssh gives a remote command no terminal unless asked and the shell needs one.
std::vector<std::string> remote_argv(int port, const std::string& machine, const std::string& step_id,
                                     const std::string& command) {
    std::vector<std::string> args{kSshClient};
    if (command.empty()) args.push_back("-t");
    args.insert(args.end(), {"-p", std::to_string(port), machine, "cvrunproxy", "-s", step_id});
    if (!command.empty()) args.push_back(command);
    return args;
}

// Has to be kept in step with remote_argv. The words are joined without quoting, and an empty
// command leaves a trailing blank.
std::string remote_command_line(int port, const std::string& machine, const std::string& step_id,
                                const std::string& command) {
    return std::string(kSshClient) + (command.empty() ? " -t -p " : " -p ") + std::to_string(port) + " " + machine +
           " cvrunproxy -s " + step_id + " " + command;
}

void exec_remote_command(const std::vector<std::string>& args) {
    // Ignored signals and the blocked mask outlive execve, so both are reset for the client.
    for (int sig : {SIGCHLD, SIGTTIN, SIGTTOU, SIGINT, SIGTERM, SIGQUIT}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors 0 to 2 stay open for the client's input, output and errors; 3 to 255 are closed
    // so that it does not hold on to the parent's files or connections.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    if (dprintf_flag_is_set(D_CVRUN_DUMP)) {
        for (size_t a = 0; a < args.size(); ++a)
            dprintfx(D_CVRUN_DUMP, "argv[%d]=%s ", static_cast<int>(a), args[a].c_str());
        dprintfx(D_CVRUN_DUMP, "\n");
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which therefore have to stay unchanged until
    // execve.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // cvrun runs as the job's owner: the client runs with the owner's own
    // environment (its keys, agent and known hosts).
    execve(argv[0], argv.data(), environ);
    // Only a failed execve gets here; _exit leaves the parent's exit handlers and buffered output
    // alone.
    _exit(255);
}
