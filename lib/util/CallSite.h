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
    static constexpr CallSite current(const char* fn = __builtin_FUNCTION()) { return CallSite(fn); }
    constexpr const char* function_name() const { return fn_; }

private:
    constexpr explicit CallSite(const char* fn) : fn_(fn) {}
    const char* fn_;
};
#endif

#endif
