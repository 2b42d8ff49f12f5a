#ifndef CORV_TESTS_SUPPORT_FORKALONE_H
#define CORV_TESTS_SUPPORT_FORKALONE_H

// A fork for a child that runs test code (a peer kit as another user or in
// another host's namespaces, an in-process daemon) rather than exec'ing a
// program. Such a child allocates, and that is safe only when the process
// had no other thread at the fork: a thread that held the allocator's lock,
// the environment's or a log's, leaves it held for ever in the child. So
// the fork is refused, and the test fails, when another thread runs; a
// child that only execs uses ExecPlan instead and needs no such care.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test_support {

// The number of threads of this process (the "Threads:" line of its status).
inline int threadsOfThisProcess() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
    std::fclose(status);
    return threads;
}

// The names of this process's threads, for the failure message.
inline std::string namesOfThreads() {
    std::string names;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return names;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        char path[300], name[32] = {0};
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        if (FILE* comm = std::fopen(path, "r")) {
            if (std::fgets(name, sizeof name, comm)) name[std::strcspn(name, "\n")] = '\0';
            std::fclose(comm);
        }
        names += std::string(names.empty() ? "" : ", ") + e->d_name + " " + name;
    }
    closedir(tasks);
    return names;
}

// fork(), or -1 and a test failure when another thread runs. A thread that
// was joined or told to end may still be leaving: it is given a moment.
inline pid_t forkAlone() {
#if defined(__SANITIZE_THREAD__)
    // The thread checker's own background thread stays once a thread ran;
    // its fork handler holds the checker's locks across the fork.
    constexpr int kOwnThreads = 2;
#else
    constexpr int kOwnThreads = 1;
#endif
    int threads = threadsOfThisProcess();
    for (int waited_ms = 0; threads > kOwnThreads && waited_ms < 2000; waited_ms += 10) {
        usleep(10 * 1000);
        threads = threadsOfThisProcess();
    }
    if (threads > kOwnThreads) {
        ADD_FAILURE() << "a child that runs test code is forked while " << threads - 1
                      << " other threads run (" << namesOfThreads()
                      << "): it could wait for ever for a lock one of them held";
        return -1;
    }
    std::fflush(nullptr);
    return fork();
}

}  // namespace test_support

#endif
