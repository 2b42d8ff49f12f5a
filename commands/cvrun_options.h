#ifndef CV_COMMANDS_CVRUN_OPTIONS_H
#define CV_COMMANDS_CVRUN_OPTIONS_H

// cvrun's command line and the job command buffer it builds from -k words.

#include <string>
#include <vector>

inline constexpr const char* CVRUN_NAME = "cvrun";

// How long cvrun waits for the allocation.
inline constexpr int WAIT_IMMEDIATE = 0;   // one dispatching cycle
inline constexpr int WAIT_UNLIMITED = -1;
inline constexpr int WAIT_LONGEST = 32767;  // seconds

struct CvrunOptions {
    bool quiet = false;
    bool local = false;
    bool s_option = false, f_option = false, k_option = false;
    int iwait = WAIT_IMMEDIATE;
    std::string source_jcf_file;
    std::string destination_jcf_file;
    std::vector<std::string> keywords;
    std::string cmd_string;
};

// The usage line (set 67, number 1) on the default printer.
void cvrun_usage();
class Printer;

// -? and -H and -v: prints through `out` (standard output) and exits 0 when
// one is given.
void cvrun_help_prepass(int argc, char** argv, Printer* out);
// The whole command line into `options`; every refusal prints its message
// and the usage line and exits with its status (1 or 255).
CvrunOptions parse_cvrun_options(int argc, char** argv);

// The -w value (already lower-cased): 0 immediate, -1 unlimited, or 1 to
// 32767 seconds; false for anything else.
bool parse_wait_value(const std::string& value, int& iwait);

// A word "keyword=value" split in two; false when the word is no keyword
// assignment (no "=", or a keyword that is not a name).
bool get_keyword_value_pair(const std::string& word, std::string& keyword, std::string& value);

// The job command buffer of the -k words: "#@ word" for each, then
// "#@ queue". A word that is no keyword assignment prints its message and
// the usage line and exits 1; a queue keyword is passed over with 2544-250.
std::string form_jc_buffer(const std::vector<std::string>& words);

#endif
