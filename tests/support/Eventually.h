#ifndef CORV_TESTS_SUPPORT_EVENTUALLY_H
#define CORV_TESTS_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

// For a state that notifies nobody: looked at until it holds; the bound
// only guards against a hang (a loaded machine or a sanitizer build stays
// well inside it).
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

#endif
