#ifndef CORV_TESTS_SUPPORT_TEXTFILES_H
#define CORV_TESTS_SUPPORT_TEXTFILES_H

// Reading and writing the small text files the multi-host tests keep per
// host (logs, records, scripts), counting what they say, and waiting for
// them to say it.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/Bounds.h"

namespace test_support {

// The whole file, "" when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// How often `what` stands in `text`.
inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Looks at `done` every `step` until it holds, at most the bound a quiet
// machine needs (`quiet_seconds`), scaled for this build and the load.
inline bool waitScaled(const std::function<bool()>& done, int quiet_seconds,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto until = std::chrono::steady_clock::now() + scaledBound(std::chrono::seconds(quiet_seconds));
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace test_support

#endif
