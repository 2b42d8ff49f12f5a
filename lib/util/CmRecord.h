#ifndef CV_UTIL_CMRECORD_H
#define CV_UTIL_CMRECORD_H

#include <cstdio>

// The Corv_CM record of a log directory: the name of the active central
// manager, as bytes without a line end. The master writes it when it learns
// of or becomes the active central manager; the commands read it to find
// the central manager they ask.

// The record's stream, opened with `mode` under umask 022; null for a null
// directory or a path that cannot be opened.
FILE* open_cm_rec(const char* dir, const char* mode);
// Writes `host` as the whole record, with no line end. 0, or -1.
int write_cm_rec(const char* dir, const char* host);
// The name the record holds: at most 256 bytes, trailing white space
// stripped (a line end an older writer added is no part of a name); a new
// heap string the caller frees, or null when there is no record or it names
// nothing.
char* read_cm_rec(const char* dir);
// Removes the record.
void remove_cm_rec(const char* dir);

// The same record for any manager: `file` (a plain name in `dir`, as
// Corv_CM is) names the active resource manager or region manager the same
// way.
int write_manager_rec(const char* dir, const char* file, const char* host);
char* read_manager_rec(const char* dir, const char* file);
void remove_manager_rec(const char* dir, const char* file);

#endif
