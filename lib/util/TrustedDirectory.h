#ifndef CV_UTIL_TRUSTEDDIRECTORY_H
#define CV_UTIL_TRUSTEDDIRECTORY_H

#include <sys/types.h>

#include "util/string.h"

// Whether the directory `dir` can be trusted with what a daemon creates in
// it (its Unix sockets, its log): nobody but root and `owner` (the daemon's
// user) can replace it or anything on the way to it.
//
// - `dir` itself is a directory that belongs to `owner` and that neither
//   its group nor others can write;
// - every ancestor up to / belongs to root or `owner` and neither its group
//   nor others can write it, or it is sticky (as /tmp is) and the next
//   component down belongs to root or `owner`, so that nobody else can
//   rename or remove that component.
//
// A path through symbolic links is checked as given (each link must belong
// to root or `owner`) and as it resolves. Answers false with the reason in
// `reason` ("PATH: WHY").
bool trusted_directory(const char* dir, uid_t owner, string& reason);

#endif
