#ifndef CORV_TESTS_SUPPORT_CHILDSTATE_H
#define CORV_TESTS_SUPPORT_CHILDSTATE_H

// What a test prints when a child daemon did not reach the line it waited
// for: how the child ended, or where each of its threads waits. A start that
// hangs once in many loaded runs leaves nothing else to go on.

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace test_support {

inline std::string first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// "exited 3", "killed by signal 9"; `status` as waitpid gave it.
inline std::string child_end(int status) {
    if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Each thread of a live child: its state, the kernel function it sleeps in
// and the system call it is in.
inline std::string child_threads(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ostringstream text;
    text << "child " << pid << " still runs (" << first_line_of(base + "/cmdline").c_str() << "):";
    DIR* tasks = opendir((base + "/task").c_str());
    if (!tasks) return text.str() + " its threads cannot be read";
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = base + "/task/" + entry->d_name;
        text << "\n  thread " << entry->d_name << ": " << first_line_of(task + "/stat") << " | wchan "
             << first_line_of(task + "/wchan") << " | syscall " << first_line_of(task + "/syscall");
    }
    closedir(tasks);
    return text.str();
}

// Kills `pid` only while /proc/<pid>/<which> ("cmdline" or "environ", whose
// entries are NUL-separated) holds `mark`: a pid read from a log or a start
// record may have ended and been given to another process since, which a
// test must not kill.
inline bool kill_if_it_holds(pid_t pid, const char* which, const std::string& mark) {
    if (pid <= 0 || mark.empty()) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + which, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(mark) != std::string::npos && kill(pid, SIGKILL) == 0;
}

}  // namespace test_support

#endif
