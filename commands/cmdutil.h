#ifndef CV_COMMANDS_CMDUTIL_H
#define CV_COMMANDS_CMDUTIL_H

// The command-line and column-layout routines every command shares: word
// lists after an option, job and step identifiers, -X cluster names, the
// status level, the ASCII check of the arguments, the Corv_CM record and
// the columns of printed listings. The routines keep no state; what they
// return belongs to the caller.

#include <string>

#include "util/Printer.h"
#include "util/SimpleVector.h"
#include "util/string.h"

class CvCluster;

// The mask of a command's catalog messages: always shown, catalog form.
inline constexpr uint64_t CMD_MSG = D_ALWAYS | D_CATALOG;

// ---- columns ----

enum AdjustType { LEFT_ADJUSTED = 0, RIGHT_ADJUSTED = 1 };
enum ShowTypes { SHOW_HEADER = 1, SHOW_SEPARATOR = 2, SHOW_INFO = 4, SHOW_SIZING = 8 };

// One column: its default title, the title's catalog place and its width
// (magnitude the width; positive pads and cuts, negative only pads, 0
// leaves the text as it is).
struct DISPLAY_RECORD {
    const char* title;
    int title_set_number;
    int title_msg_number;
    int width;
};

void set_disp_rec(DISPLAY_RECORD* rec, const char* title, int set, int number, int width);
// A column only widens and keeps its sign (0 counts as positive).
void resize_disp_rec(DISPLAY_RECORD* rec, int width);
void resize_disp_rec(DISPLAY_RECORD* rec, const char* text);
void print_with_width(string& out, const DISPLAY_RECORD* rec, const char* text, int adjust);
void print_separator(string& out, const DISPLAY_RECORD* rec, const char* text);
// The column's title from the catalog (its default when the catalog has none).
const char* disp_rec_title(const DISPLAY_RECORD* rec);

// ---- identifiers and word lists ----

// A job (proc -1) or step identifier; an array of them ends with cluster 0.
struct PROC_ID {
    int cluster;
    int proc;
    char* from_host;
};

// "host.job.step", "host.job", "job.step" or "job" (the host defaults to this
// machine) into `id`, with a new heap copy of the host. False for any other
// text (no job number above 0).
bool ConvertToProcId(const char* word, PROC_ID& id);

// Word lists are null-terminated heap arrays of heap copies: room for 128
// words, grown by 32, always ended by a null entry.
char** GetStrings(char*** argv);
char** GetStrings2(char*** argv, int* count);
char** GetHosts(char*** argv, int append_domain);
char** GetHosts2(char*** argv, int* count);
int GetProcs(char*** argv, PROC_ID** list);
int GetProcs2(char*** argv, PROC_ID** list, int* count);
int CreateSteplistJoblist(char*** steplist, char*** joblist, PROC_ID* procs);
int CreateSteplistJoblist2(char*** steplist, char*** joblist, PROC_ID* procs, int* nsteps, int* njobs);
void free_word_list(char** list);
void free_proc_ids(PROC_ID* list);
int size_of_list(void** list);

// The -X words into `list`; "any" ends the command with exit 1.
void GetClusters(char*** words, CvCluster* cluster, SimpleVector<string>& list);

// A host name as the cluster names its machines: the name as typed, or the
// official name of this machine for "localhost" and the short name of it.
string adjustHostName(const char* name);
// The name up to its first ".".
string trim_domain(const char* name);
// The text when it is shorter than `limit`, else its first `limit`
// characters, at most 4095.
string trunc_string(const char* text, int limit);
// A reservation id "[host.]rid[.r]" completed in place to "host.rid.r" (the
// host defaults to this machine). Negative when the text is no reservation
// id (no reservation number above 0).
int formFullRid(string& id);

// ---- status level ----

enum QueryLevel { CLUSTER_LEVEL = 0, MACHINE_GROUP_LEVEL = 1, MACHINE_LEVEL = 2, ACROSS_SUPER_LEVEL = 3, SUPER_LEVEL = 4 };
void initialQueryLevel(QueryLevel& level);
int parseQueryLevel(char*** words, QueryLevel& level);

// ---- arguments, central manager record ----

// Non-zero when the word holds a character outside ASCII.
int nls_verify_string(const char* name, const char* word);
int NLS_CommandLineCheck(int argc, char** argv, const char* name);
// Prints 2512-297 and answers true when an argument holds a character
// outside ASCII: the command then exits 1.
bool refuse_non_ascii_arguments(int argc, char** argv, const char* name);

// The Corv_CM file of `dir`.
FILE* OpenCmFile(const char* dir, const char* mode);
// The central manager the file names: at most 256 bytes, trailing white
// space (the writer's line end among it) stripped; a new heap string, or
// null when the file cannot be read or names nothing.
char* ReadCmRec(const char* dir);
// The central manager requests go to: the host of the Corv_CM record in
// LOG_DIRECTORY, else the first of CENTRAL_MANAGER_LIST (empty when none).
std::string active_central_manager();

// ---- common messages ----

// The version line of -v (set 1, number 1) on the default printer.
void print_version_line(const char* name);
// "2512-010 Unable to allocate memory." (set 1, number 10).
void print_out_of_memory(const char* name);

#endif
