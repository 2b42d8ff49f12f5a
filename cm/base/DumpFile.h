#ifndef CM_DUMPFILE_H
#define CM_DUMPFILE_H

#include <cstdio>

#include "util/string.h"

// Makes (or accepts) `path` as a directory private to the effective user:
// a real directory, not a link, owned by that user, writable by no one
// else. Answers 0, or -1 with the reason logged.
int make_private_directory(const string& path);

// Opens `path` for writing, created anew (mode 0600). A link, or anything
// that is not the effective user's own regular file, is not written
// through: null with the reason logged.
FILE* open_dump_file(const char* path);

#endif
