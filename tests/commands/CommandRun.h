/*
 * Standard output and standard error travel through separate pipes that the parent reads at the
 * same time, so neither can fill up and stall the child, which is reaped after both have ended.
 */
#ifndef CV_TESTS_COMMANDS_COMMANDRUN_H
#define CV_TESTS_COMMANDS_COMMANDRUN_H

// Runs one command program as a child with the configuration `config` and
// collects its standard output, standard error and exit status.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>
#include "support/ExecPlan.h"

namespace command_test {

struct CommandOutcome {
    int status = -1;
    std::string out, err;
};

inline std::string drainDescriptor(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fd);
    return text;
}

inline CommandOutcome runCommand(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                                 const std::string& config, const std::string& cwd) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ExecPlan plan(path, argv);
    plan.setenv("CORV_CONFIG", config);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1), dup2(err[1], 2);
        close(out[0]), close(err[0]);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        plan.exec();
    }
    // The parent gives up its write ends; while it held them, neither read loop would see end of
    // file.
    close(out[1]), close(err[1]);
    CommandOutcome r;
    std::thread errors([&] { r.err = drainDescriptor(err[0]); });
    r.out = drainDescriptor(out[0]);
    errors.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus the signal's number, so a kill (9) reads as 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace command_test

#endif
