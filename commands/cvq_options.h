#ifndef CV_COMMANDS_CVQ_OPTIONS_H
#define CV_COMMANDS_CVQ_OPTIONS_H

#include <vector>

#include "sdo/CvFieldIds.h"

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
    char** hosts = nullptr;
    int nhosts = 0;
    char** users = nullptr;
    char** classes = nullptr;
    bool seen[128] = {};
};

// The pre-pass: -?, -H and -v anywhere answer at once; -S is noted.
void cvq_prepass(int argc, char** argv);
// The main pass with its conflict rules; every refusal prints its message
// and ends the command.
void cvq_main_pass(int argc, char** argv, CvqOptions& o);
// The checks after the main pass and the default modes.
void cvq_check_options(CvqOptions& o);
// "-s" and the other options this build does not offer: a message, exit 1.
[[noreturn]] void cvq_not_available(const char* option);
// The fields the standard listing needs (with -p also the preemption log).
std::vector<CV_Specification> standard_field_list(int preemption);
void cvq_usage(int do_exit);
// -H: the usage line and every option's help; exit 0.
[[noreturn]] void cvq_extended_usage();

#endif
