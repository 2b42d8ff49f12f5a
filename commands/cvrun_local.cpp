/*
 * Replaces the calling process with the owner's shell, which runs the step's command or becomes an
 * interactive shell. exec_local_command first resets the signal state, then has
 * local_step_environment join the process's own entries with the step's, and finally calls execve.
 * It does not return, so it belongs in a forked child.
 */
#include "cvrun_local.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "util/Printer.h"
#include "job/EnvironmentBase.h"
#include "job/Job.h"
#include "job/Step.h"
#include "cvrun_command.h"

extern char** environ;

namespace {

constexpr uint64_t D_CVRUN_TRACE = 0x20002;
constexpr uint64_t D_CVRUN_DUMP = 0x400000;

}  // namespace

std::string get_user_shell(const char* user) {
    dprintfx(D_CVRUN_TRACE, "User name is %s.\n", user);
    // getpwnam_r stores the strings of `pw` in this buffer, so it must live until the shell's name
    // has been copied into the result. A failed lookup, an unknown user and an empty shell field
    // all end at /bin/sh.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(user, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
        *found->pw_shell)
        return found->pw_shell;
    return "/bin/sh";
}

std::vector<std::string> local_step_environment(Step* step, const std::vector<std::string>& hosts,
                                                const std::string& machine_file, char** own) {
    Vector<string> local_environment;
    std::vector<std::string> own_entries;
    for (char** e = own; e && *e; ++e) {
        if (dprintf_flag_is_set(D_CVRUN_DUMP))
            dprintfx(D_CVRUN_DUMP, "env var[%d]: %s.\n", local_environment.size(), *e);
        local_environment.insert(string(*e));
    }
    EnvironmentBase env;
    env.initEnv(&local_environment);
    env.initPrologEnv(step);
    // host_list holds pointers into these strings. All names are therefore added before the first
    // pointer is taken, since a growing vector may move its elements.
    std::vector<string> names;
    for (const std::string& h : hosts) names.push_back(string(h.c_str()));
    Vector<char*> host_list;
    for (string& h : names) host_list.insert(const_cast<char*>(h.data()));
    env.initResourceList(step, host_list);
    string hostfile(("CORV_HOSTFILE=" + machine_file).c_str());
    string total(("CORV_TOTAL_TASKS=" + std::to_string(hosts.size())).c_str());
    env.addUserVar(&hostfile);
    env.addUserVar(&total);
    char** merged = env.getTaskEnv();
    // The own entries lead the merged array (the step's thread rule may
    // have rewritten some of them); the step's entries follow.
    std::vector<std::string> step_entries;
    // The border is found by count: with 40 own entries the first 40 of the merged array are the
    // own ones and the rest the step's. A wrong count would let own values override the step's or
    // lose them.
    int i = 0;
    for (; merged[i] && i < local_environment.size(); ++i) own_entries.push_back(merged[i]);
    for (; merged[i]; ++i) step_entries.push_back(merged[i]);
    // Frees just the pointer array; the entries were copied into the two vectors above.
    delete[] merged;
    return merge_step_environment(own_entries, step_entries);
}

void exec_local_command(Job* job, Step* step, const std::string& command, const std::vector<std::string>& hosts,
                        const std::string& machine_file) {
    // Ignored signals and the blocked mask survive execve, so without this reset the command could
    // start deaf to an interrupt or termination signal.
    for (int sig : {SIGCHLD, SIGTTIN, SIGTTOU, SIGINT, SIGTERM, SIGQUIT}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<std::string> entries = local_step_environment(step, hosts, machine_file, environ);
    std::vector<std::string> args{get_user_shell(job->credential().uname().data())};
    // "exec" lets the command take the shell's place, so its exit status and signals are seen
    // directly. With no arguments the shell starts interactively.
    if (!command.empty()) args.insert(args.end(), {"-c", "exec " + command});
    if (dprintf_flag_is_set(D_CVRUN_DUMP)) {
        for (size_t a = 0; a < args.size(); ++a)
            dprintfx(D_CVRUN_DUMP, "argv[%d]=%s ", static_cast<int>(a), args[a].c_str());
        dprintfx(D_CVRUN_DUMP, "\n");
    }
    // These arrays point into `args` and `entries`, which must not change from here to execve.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // cvrun runs as the job's owner: the command takes its rights as they are.
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers that the
    // child inherited from its parent.
    _exit(255);
}
