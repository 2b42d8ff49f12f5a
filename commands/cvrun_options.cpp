// cvrun's command line: the options of one interactive run, checked before
// anything reaches the job queue, and the job command buffer of -k.
#include "cvrun_options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "util/CvGetOpt.h"
#include "util/Printer.h"
#include "cmdutil.h"

namespace {

// The category of cvrun's traces.
constexpr uint64_t D_CVRUN_TRACE = 0x20002;

// An option can arrive without a value; the substitute text keeps a null pointer out of the %s.
void trace_value(const char* option, const char* value) {
    dprintfx(D_CVRUN_TRACE, "%s specified, with value = %s.\n", option, value ? value : "No value specified");
}

// Callers count on this not returning: parse_cvrun_options uses an option's value right after the
// check that ends here.
[[noreturn]] void usage_exit(int status) {
    cvrun_usage();
    exit(status);
}

[[noreturn]] void missing_value(const char* option) {
    dprintfx(CMD_MSG, 67, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n",
             CVRUN_NAME, option);
    usage_exit(255);
}

// Conflicting options end with status 1, a missing or invalid value with 255.
[[noreturn]] void incompatible(const char* option, const char* others) {
    dprintfx(CMD_MSG, 1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             CVRUN_NAME, option, others);
    usage_exit(1);
}

[[noreturn]] void extended_usage() {
    dprintfx(CMD_MSG, 67, 2,
             "%1$s: Usage: cvrun { -? | -H | -v | [-q] [-l]  [-w UNLIMITED|IMMEDIATE|integer] { -k jcf keyword list "
             "[-s filename ]  | -f filename } [-c cmdstring] }\n\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level, service\n"
             "      level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: no note about -l for serial jobs.\n"
             "  -l  Runs the command on the local machine instead of the first allocated\n"
             "      machine. Serial jobs ignore it.\n"
             "  -w  How long to wait for the allocation of resources.\n"
             "      UNLIMITED specifies to wait indefinitely for resources to be allocated.\n"
             "      IMMEDIATE specifies to wait for Corvane to complete one dispatch cycle.\n"
             "      An integer from 1 to 32767 specifies the number of seconds to wait; after\n"
             "      that cvrun gives up with an error message. IMMEDIATE is the default.\n"
             "  -k  Job command file statements, each as keyword=value, up to the next\n"
             "      option. Cannot be used with -f.\n"
             "  -s  Writes the job command file statements given with -k to the file and\n"
             "      stops without submitting a job. Cannot be used with -f.\n"
             "  -f  The job command file that describes the job. Cannot be used with -k or -s.\n"
             "  -c  The command to run, with its arguments. Without it an interactive shell\n"
             "      is started.\n",
             CVRUN_NAME);
    exit(0);
}

// `value` has already been lower-cased, so "-w SOON" is quoted as "soon".
[[noreturn]] void invalid_wait(const std::string& value) {
    dprintfx(CMD_MSG, 1, 33, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
             CVRUN_NAME, value.c_str(), "-w");
    dprintfx(CMD_MSG, 2, 21, "%1$s: 2512-051 This job has not been submitted to Corvane.\n", CVRUN_NAME);
    usage_exit(255);
}

std::string lowered(const char* text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, which a plain char may hold; hence
    // the cast to unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void cvrun_usage() {
    dprintfx(CMD_MSG, 67, 1,
             "%1$s: Usage: cvrun { -? | -H | -v | [-q] [-l]  [-w value] { -k jcf keyword list [-s filename ]  | -f "
             "filename } [-c cmdstring] }\n",
             CVRUN_NAME);
}

// main calls this before parse_cvrun_options, so a request for help is answered even if the rest
// of the command line would be refused. Other letters are passed over here without a message and
// are judged by the later pass. Of several help options the first one wins, since each of them
// exits.
void cvrun_help_prepass(int argc, char** argv, Printer* out) {
    CvGetOpt opts(argc, argv, "?Hv");
    for (int letter = 0; opts.next(&letter) != -1;) {
        if (!opts.known() || (letter != '?' && letter != 'H' && letter != 'v')) continue;
        // Switched only once a help option is found, so that its text goes to `out`; usage_exit
        // and extended_usage print through the default printer.
        Printer::setDefPrinter(out);
        if (letter == '?') usage_exit(0);
        if (letter == 'H') extended_usage();
        if (letter == 'v') print_version_line(CVRUN_NAME), exit(0);
    }
}

// Accepts the two words or a plain number of seconds: "immediate" gives 0, "unlimited" -1, "00060"
// 60. `iwait` is left alone when the result is false.
bool parse_wait_value(const std::string& value, int& iwait) {
    if (value == "immediate") return iwait = WAIT_IMMEDIATE, true;
    if (value == "unlimited") return iwait = WAIT_UNLIMITED, true;
    // Five characters are enough for 32767 and keep the number at 99999 or less, so strtol cannot
    // overflow.
    if (value.empty() || value.size() > 5) return false;
    // strtol would also take leading blanks and a sign; the digit test refuses "+5" and "-1", so
    // the code for an unlimited wait cannot be typed as a number.
    for (char c : value)
        if (c < '0' || c > '9') return false;
    // A wait longer than the longest the command keeps is refused rather
    // than cut down to another length.
    const long seconds = std::strtol(value.c_str(), nullptr, 10);
    // "0" is refused because 0 already means WAIT_IMMEDIATE; 32767 is the last value accepted and
    // 32768 the first refused.
    if (seconds < 1 || seconds > WAIT_LONGEST) return false;
    iwait = static_cast<int>(seconds);
    return true;
}

// Checks each option against those already seen, so a conflict is found in either order: "-f"
// after "-k" is refused at -f, "-k" after "-f" at -k. A command line with neither is accepted
// here; describe_job reports it when no keywords were collected.
CvrunOptions parse_cvrun_options(int argc, char** argv) {
    CvrunOptions o;
    CvGetOpt opts(argc, argv, "qlw:s:f:k^c:");
    for (int letter = 0; opts.next(&letter) != -1;) {
        // A word outside any option (an unquoted command argument) is as
        // wrong as an unknown letter: the usage line says how to write it.
        if (letter == '@') usage_exit(255);
        if (!opts.known()) {
            dprintfx(CMD_MSG, 67, 19, "%1$s: 2544-264 Unexpected flag, \"-%2$c\", specified.\n", CVRUN_NAME, letter);
            usage_exit(255);
        }
        const char* value = opts.value();
        switch (letter) {
            case 'q':
                dprintfx(D_CVRUN_TRACE, "-q specified.\n");
                o.quiet = true;
                break;
            case 'l':
                dprintfx(D_CVRUN_TRACE, "-l specified.\n");
                o.local = true;
                break;
            case 'w': {
                trace_value("-w", value);
                if (!value) missing_value("-w");
                // Lower-casing comes first because parse_wait_value compares with lower-case words
                // only; this is what makes "-w IMMEDIATE" work.
                const std::string word = lowered(value);
                if (!parse_wait_value(word, o.iwait)) invalid_wait(word);
                break;
            }
            case 's':
                o.s_option = true;
                if (o.f_option) incompatible("-s", "-f");
                if (!value) missing_value("-s");
                // The missing-value check must come first: assigning a null pointer to a
                // std::string is undefined.
                o.destination_jcf_file = value;
                break;
            case 'f':
                trace_value("-f", value);
                o.f_option = true;
                if (o.s_option || o.k_option) incompatible("-f", "-s, -k");
                if (!value) missing_value("-f");
                o.source_jcf_file = value;
                break;
            case 'k':
                o.k_option = true;
                if (o.f_option) incompatible("-k", "-f");
                // -k takes a list of words instead of a single value, so its length is tested
                // rather than `value`.
                if (opts.listsize() <= 0) missing_value("-k");
                // A later -k replaces the words of an earlier one instead of adding to them.
                o.keywords.clear();
                for (char** w = opts.list(); *w; ++w) o.keywords.emplace_back(*w);
                break;
            case 'c':
                trace_value("-c", value);
                // A -c without a value is not refused: it leaves the command empty, the same as no
                // -c at all, which stands for an interactive shell.
                o.cmd_string = value ? value : "";
                break;
            default: break;
        }
    }
    return o;
}

// Splits at the first "=", so "arguments=a=b" gives the keyword "arguments" and the value "a=b".
// Blanks around the keyword are trimmed, but the value is kept as typed and may be empty. The
// outputs are set only on success.
bool get_keyword_value_pair(const std::string& word, std::string& keyword, std::string& value) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    size_t begin = 0, end = eq;
    while (begin < end && std::isspace(static_cast<unsigned char>(word[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(word[end - 1]))) --end;
    // Refuses a word with nothing but blanks before the "=", such as "=x".
    if (begin == end) return false;
    for (size_t i = begin; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        // Letters, digits and underscores are allowed; a blank inside the name, as in "job
        // type=serial", makes the word invalid.
        if (!std::isalnum(c) && c != '_') return false;
    }
    keyword = word.substr(begin, end - begin);
    value = word.substr(eq + 1);
    return true;
}

// The words "class=short" and "queue=" become "#@ class=short" and the closing "#@ queue", with a
// message about the second word. One bad word ends the program, so a caller never gets a partial
// buffer.
std::string form_jc_buffer(const std::vector<std::string>& words) {
    std::string buffer;
    // Only saves reallocations; a longer buffer still grows.
    buffer.reserve(5120);
    for (const std::string& word : words) {
        std::string keyword, value;
        if (!get_keyword_value_pair(word, keyword, value)) {
            dprintfx(CMD_MSG, 1, 147, "%1$s: %2$s is not a valid keyword assignment.\n", CVRUN_NAME, word.c_str());
            usage_exit(1);
        }
        if (keyword == "queue") {
            dprintfx(CMD_MSG, 67, 5, "%1$s: 2544-250 The jcf keyword %2$s is ignored for interactive jobs.\n",
                     CVRUN_NAME, keyword.c_str());
            // Skipped because the function adds the queue statement itself, after all the keywords
            // it has to apply to.
            continue;
        }
        // The word goes in as typed; the split parts serve only for the checks above.
        buffer += "#@ " + word + "\n";
    }
    buffer += "#@ queue\n";
    return buffer;
}
