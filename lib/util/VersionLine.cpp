/*
 * Prints fixed release constants and this source's compile date as one line.
 */
#include "util/VersionLine.h"

namespace {

constexpr const char* kReleaseLevel = "1.0.0";
constexpr const char* kServiceLevel = "0";
constexpr const char* kOperatingSystem = "Linux";
constexpr int kReleaseCode = 100;

}  // namespace

void print_version_line(FILE* out, const char* program) {
    // A null or empty name becomes 16 blanks, which keeps the later columns in place.
    std::fprintf(out, "%-16s %s  %s  %s  %s  %d\n", program && *program ? program : "", kReleaseLevel, kServiceLevel,
                 __DATE__, kOperatingSystem, kReleaseCode);
    std::fflush(out);
}

const char* release_level() { return kReleaseLevel; }
