#ifndef CORV_TESTS_SUPPORT_EXECPLAN_H
#define CORV_TESTS_SUPPORT_EXECPLAN_H

// What a forked child needs to run a program, made before the fork. After
// fork() in a process with threads (a peer kit, a log reader) the child may
// only make async-signal-safe calls until it execs: another thread may have
// held the allocator's lock at the fork, and a child that allocates (a
// string, an argument vector, setenv) waits for that lock for ever, still
// the test program and never the daemon it was to become.

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

class ExecPlan {
public:
    // `args` is the whole argument vector, its program name first.
    ExecPlan(std::string path, std::vector<std::string> args) : path_(std::move(path)), args_(std::move(args)) {
        for (char** e = environ; e && *e; ++e) env_.emplace_back(*e);
        prepare();
    }

    ExecPlan& setenv(const std::string& name, const std::string& value) {
        unset(name);
        env_.push_back(name + "=" + value);
        prepare();
        return *this;
    }
    ExecPlan& unsetenv(const std::string& name) {
        unset(name);
        prepare();
        return *this;
    }

    // In the child: nothing but the exec, which is async-signal-safe.
    [[noreturn]] void exec(int failure_status = 127) const {
        execve(path_.c_str(), argv_.data(), envp_.data());
        _exit(failure_status);
    }

private:
    void unset(const std::string& name) {
        const std::string prefix = name + "=";
        std::erase_if(env_, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    }
    void prepare() {
        argv_.clear();
        for (const std::string& a : args_) argv_.push_back(const_cast<char*>(a.c_str()));
        argv_.push_back(nullptr);
        envp_.clear();
        for (const std::string& e : env_) envp_.push_back(const_cast<char*>(e.c_str()));
        envp_.push_back(nullptr);
    }

    std::string path_;
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_, envp_;
};

}  // namespace test_support

#endif
