#ifndef CV_UTIL_CALLSITE_H
#define CV_UTIL_CALLSITE_H

// The function that called an operation, taken as a default argument so that
// log lines can name the writer without every caller passing its name.
// Compilers whose standard library lacks std::source_location (clang with
// some libstdc++ releases, used for the fuzz build) fall back to the plain
// function name.
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
using CallSite = std::source_location;
#else
class CallSite {
public:
    static constexpr CallSite current(const char* fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
        return CallSite(fn, line);
    }
    constexpr const char* function_name() const { return fn_; }
    constexpr unsigned line() const { return static_cast<unsigned>(line_); }

private:
    constexpr CallSite(const char* fn, int line) : fn_(fn), line_(line) {}
    const char* fn_;
    int line_;
};
#endif

#endif
