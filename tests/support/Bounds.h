#ifndef CORV_TESTS_SUPPORT_BOUNDS_H
#define CORV_TESTS_SUPPORT_BOUNDS_H

// How long a test may wait for an event it expects: the bound a quiet
// machine needs, stretched for the sanitizer builds (their code runs several
// times slower) and for a machine loaded beyond its cores (CI runs beside
// other builds). A test waits for the event itself; the bound only decides
// when a missing event counts as a failure, so it is generous.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace test_support {

#if defined(__SANITIZE_THREAD__)
inline constexpr double kSanitizerSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kSanitizerSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr double kSanitizerSlowdown = 5;
#elif __has_feature(address_sanitizer)
inline constexpr double kSanitizerSlowdown = 3;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

inline constexpr bool kSanitized = kSanitizerSlowdown > 1;

// The one-minute load per online core, at least 1.
inline double loadFactor() {
    double load = 0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (getloadavg(&load, 1) != 1 || cores < 1) return 1;
    return std::max(1.0, load / static_cast<double>(cores));
}

// `quiet` scaled for this build and the machine's load at the call.
inline std::chrono::milliseconds scaledBound(std::chrono::milliseconds quiet) {
    return std::chrono::milliseconds(static_cast<long long>(quiet.count() * kSanitizerSlowdown * loadFactor()));
}
inline int scaledMs(int quiet_ms) {
    return static_cast<int>(scaledBound(std::chrono::milliseconds(quiet_ms)).count());
}

}  // namespace test_support

#endif
