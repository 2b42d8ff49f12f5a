#ifndef CV_UTIL_VERSIONLINE_H
#define CV_UTIL_VERSIONLINE_H

#include <cstdio>

// The one version line every program prints for -v: the program's name,
// the release and service levels, the build date, the operating system and
// the release code.
void print_version_line(FILE* out, const char* program);
// The release level the version line shows.
const char* release_level();

#endif
