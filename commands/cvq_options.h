#ifndef CV_COMMANDS_CVQ_OPTIONS_H
#define CV_COMMANDS_CVQ_OPTIONS_H

#include <vector>

#include "sdo/CvFieldIds.h"
#include "util/SimpleVector.h"
#include "util/string.h"

// Room of the -f/-r category list: more words than this are refused.
inline constexpr int CVQ_FORMAT_LIST_MAXSIZE = 32;

// What cvq's options asked for, after both passes and the checks.
struct CvqOptions {
    int major = 0;
    int minor = 0;
    int medium = 0;
    int query_all_jobs = 1;
    int x_option = 0;
    int w_option = 0;
    int debug = 0;
    char** joblist = nullptr;
    char** steplist = nullptr;
    int njobs = 0, nsteps = 0;
    char** hosts = nullptr;            // adjusted to the cluster's naming (-h)
    char** hosts_as_typed = nullptr;   // the same words unchanged (used with -X)
    int nhosts = 0;
    char** users = nullptr;
    char** classes = nullptr;
    char** reservations = nullptr;     // completed reservation ids (-R)
    int format_list[CVQ_FORMAT_LIST_MAXSIZE] = {};
    int format_list_size = 0;
    SimpleVector<string> cluster_list; // the -X clusters
    bool seen[128] = {};

    bool given(char letter) const { return seen[static_cast<unsigned char>(letter)]; }
    bool job_list() const { return given('j'); }
    void free_lists();
};

// The pre-pass: -?, -H and -v anywhere answer at once; -S is noted with its
// summary kind (major QRY_SUMMARY, minor by the word).
void cvq_prepass(int argc, char** argv, CvqOptions& o);
// The main pass with its conflict rules; every refusal prints its message
// and ends the command.
void cvq_main_pass(int argc, char** argv, CvqOptions& o);
// The checks after the main pass and the default modes.
void cvq_check_options(CvqOptions& o);
// A listing or query this build does not offer: a message, exit 1.
[[noreturn]] void cvq_not_available(const char* option);
// The fields the standard listing needs (with -p also the preemption log).
std::vector<CV_Specification> standard_field_list(int preemption);
void cvq_usage(int do_exit);
// -H: the usage line and every option's help; exit 0.
[[noreturn]] void cvq_extended_usage();

#endif
