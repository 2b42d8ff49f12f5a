#ifndef CV_UTIL_DIRECTORY_H
#define CV_UTIL_DIRECTORY_H

#include <sys/types.h>

// Makes the directory `path` and every missing directory above it, each
// with `mode` (less the umask). Answers 0 when the directory exists
// afterwards, else -1 with errno set (ENOTDIR when something other than a
// directory stands in the way).
int make_directories(const char* path, mode_t mode);

#endif
