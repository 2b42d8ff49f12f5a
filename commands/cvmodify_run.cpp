// cvmodify's command line: one modification option (or the hidden trace
// window options), its value checked before anything is sent, the step, and
// the request through the library's cv_modify.
#include "cvmodify_run.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "util/SimpleVector.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "config/ExpressionContext.h"
#include "job/CvError.h"
#include "CommandFrame.h"
#include "cmdutil.h"

namespace {

const char* const MyName = "cvmodify";
constexpr int kApiVersion = 410;

void usage() {
    struct Part {
        int set, number;
        const char* text;
    };
    static const Part parts[] = {
        {1, 42, "Usage: %1$s"},
        {1, 45, " {"},
        {1, 49, " -?"},
        {1, 48, " |"},
        {1, 47, " -H"},
        {1, 48, " |"},
        {1, 50, " -v"},
        {1, 48, " |"},
        {1, 43, " ["},
        {1, 66, " -q"},
        {1, 44, " ]"},
        {1, 43, " ["},
        {40, 30, " -X cluster_name"},
        {1, 44, " ]"},
        {1, 45, " {"},
        {40, 14, " -c consumable_cpus"},
        {1, 48, " |"},
        {40, 15, " -m consumable_real_memory"},
        {1, 48, " |"},
        {40, 20, " -W wclimit_add_min"},
        {1, 48, " |"},
        {40, 21, " -C job_class"},
        {1, 48, " |"},
        {40, 22, " -a account_no"},
        {1, 48, " |"},
        {40, 28, " -s q_sysprio"},
        {1, 48, " |"},
        {40, 26, " -p {preempt|nopreempt}"},
        {1, 48, " |"},
        {40, 32, " -k keyword=value"},
        {1, 46, " }"},
        {1, 70, " jobstep"},
        {1, 46, " }"},
    };
    for (const Part& p : parts) dprintfx(CMD_MSG, p.set, p.number, p.text, MyName);
    dprintfx(D_ALWAYS, "\n");
}

[[noreturn]] void extended_usage() {
    usage();
    dprintfx(D_ALWAYS, "\n");
    dprintfx(CMD_MSG, 1, 62, "Options:\n");
    struct Part {
        int set, number;
        const char* text;
    };
    static const Part parts[] = {
        {1, 64, " -?  Provides a short usage message.\n"},
        {1, 63, " -H  Provides extended help information.\n"},
        {1, 120,
         " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
         "operating system used to build the command.\n"},
        {1, 67, " -q  Specifies quiet mode: print no messages other than error messages.\n"},
        {40, 30, " -X cluster_name"},
        {40, 31,
         "     Indicates that the job step specified by jobstep should be modified\n     in the remote cluster "
         "specified by cluster_name.\n\n"},
        {40, 14, " -c consumable_cpus"},
        {40, 17, "     Specifies the new ConsumableCpus amount of every task of the job step.\n"},
        {40, 15, " -m consumable_real_memory"},
        {40, 18,
         "     Specifies the new ConsumableMemory amount of every task of the job step.\n     No units should "
         "be specified, as megabytes (MB) is assumed.\n"},
        {40, 20, " -W wclimit_add_min"},
        {40, 23,
         "     Adds the number of minutes to both the hard and the soft wall clock\n     limit of the job step; "
         "effective only when a limit is set and not yet\n     exceeded.\n"},
        {40, 21, " -C job_class"},
        {40, 24, "     Specifies the new class of the job step.\n"},
        {40, 22, " -a account_no"},
        {40, 25, "     Specifies the new account number of the job step.\n"},
        {40, 28, " -s q_sysprio"},
        {40, 29, "     Specifies a fixed system priority for the job step. For Backfill scheduling only.\n"},
        {40, 26, " -p preempt|nopreempt"},
        {40, 27, "     Makes the job step preemptable or not. For Backfill scheduling only.\n"},
        {40, 32, " -k keyword=value .."},
        {40, 50,
         "     Allows an arbitrary JCF keyword to be changed.\n\n     Valid values for 'keyword' are:\n"
         "          account_no\n          qz_connectivity\n          qz_node_configuration\n"
         "          qz_block\n          qz_rotate\n          qz_shape\n          qz_size\n"
         "          qz_requirements\n          class\n          cluster_option\n          consumableCpus\n"
         "          consumableMemory\n          node_resources\n          preemptable\n          resources\n"
         "          sysprio\n          wclimit_add\n          dstg_resources\n          wall_clock_limit\n"
         "          startdate\n"},
        {1, 70, " jobstep"},
        {40, 19,
         "     The job step to modify, as host.jobid.stepid: host is the machine the\n     job was submitted to "
         "(the local machine by default); jobid and stepid\n     are both required.\n"},
    };
    for (const Part& p : parts) {
        dprintfx(CMD_MSG, p.set, p.number, p.text, MyName);
        dprintfx(D_ALWAYS, "\n");
    }
    exit(0);
}

bool digits_only(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// A decimal integer of at most 32 bits that strtol reads whole.
bool int32_value(const char* text, int& out) {
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool int64_value(const char* text, long& out) {
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    out = static_cast<long>(v);
    return true;
}

[[noreturn]] void invalid(const char* value, const char* label) {
    dprintfx(CMD_MSG, 1, 33, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName,
             value, label);
    dprintfx(CMD_MSG, 1, 75, "%1$s: request has not been sent to Corvane.\n", MyName);
    exit(1);
}

[[noreturn]] void not_a_keyword(const char* argument, bool with_usage) {
    dprintfx(CMD_MSG, 1, 147, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, argument);
    if (with_usage) {
        usage();
    } else {
        dprintfx(CMD_MSG, 1, 75, "%1$s: request has not been sent to Corvane.\n", MyName);
    }
    exit(1);
}

// The modification the command builds, with storage for its value.
struct Modification {
    CV_modify_param record{UNUSED_EXECUTION_FACTOR, nullptr};
    int number = 0;
    long wide = 0;
    std::string text;
    SimpleVector<int> window{2, 5};
    int opt_num = 0;
    bool quiet = false;
    bool have_start = false, have_duration = false;
    std::vector<std::string> clusters;

    void set_int(CV_modify_op op, int v) {
        number = v;
        record = {op, &number};
    }
    void set_wide(CV_modify_op op, long v) {
        wide = v;
        record = {op, &wide};
    }
    void set_text(CV_modify_op op, const char* v) {
        text = v;
        record = {op, const_cast<char*>(text.c_str())};
    }
    void set_window() {
        if (window.size() < 2) window[1] = 0;
        record = {DYNAMIC_TRACE, &window};
    }
};

// "Memory" anywhere, and the text a condition once Memory is a number.
bool valid_qz_requirements(const char* value) {
    bool has_memory = false;
    for (const char* p = value; *p && !has_memory; ++p) has_memory = strncasecmp(p, "Memory", 6) == 0;
    if (!has_memory) return false;
    CONTEXT* context = create_context();
    store_stmt_c(scan("Memory = 0"), context);
    const std::string statement = std::string("DUMMY = ") + value;
    EXPR* dummy = scan(statement.c_str());
    bool ok = false;
    if (dummy && store_stmt_c(dummy, context) == 0) {
        ELEM* e = eval_c("DUMMY", context);
        ok = e && e->type == ELEM_BOOLEAN;
        if (e) free_elem(e);
    }
    free_context(context);
    return ok;
}

int dimension_count(const char* text) {
    int count = 0;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        strtol(p, &end, 10);
        if (end == p) break;
        ++count;
        if (*end != 'x' && *end != 'X') break;
        p = end + 1;
    }
    return count;
}

bool yes_no(const char* value, const char* yes, const char* no, int& out) {
    if (strcasecmp(value, yes) == 0) return (out = 1), true;
    if (strcasecmp(value, no) == 0) return (out = 0), true;
    return false;
}

// -k keyword=value: the keyword table, matched in order.
void keyword_option(const char* argument, Modification& m) {
    const char* eq = strchr(argument, '=');
    const std::string keyword = eq ? std::string(argument, eq - argument) : std::string(argument);
    const char* value = eq ? eq + 1 : "";
    auto is = [&](const char* name, bool exact = false) {
        return exact ? keyword == name : strcasecmp(keyword.c_str(), name) == 0;
    };
    if (!eq && !is("qz_node_configuration")) not_a_keyword(argument, true);
    int n = 0;
    long wide = 0;
    if (is("consumableCpus")) {
        if (!digits_only(value) || !int32_value(value, n)) invalid(value, keyword.c_str());
        m.set_int(CONSUMABLE_CPUS, n);
    } else if (is("consumableMemory")) {
        // Read in 64 bits, as -m reads it: a larger amount is not cut short.
        if (!digits_only(value) || !int64_value(value, wide)) invalid(value, keyword.c_str());
        m.set_wide(CONSUMABLE_MEMORY, wide);
    } else if (is("wclimit_add")) {
        if (!digits_only(value) || !int32_value(value, n)) invalid(value, keyword.c_str());
        m.set_int(WCLIMIT_ADD_MIN, n);
    } else if (is("wall_clock_limit")) {
        m.set_text(WALL_CLOCK_LIMIT, value);
    } else if (is("startdate")) {
        m.set_text(STARTDATE, value);
    } else if (is("class")) {
        m.set_text(JOB_CLASS, value);
    } else if (is("account_no")) {
        m.set_text(ACCOUNT_NO, value);
    } else if (is("preemptable")) {
        if (!yes_no(value, "yes", "no", n)) invalid(value, keyword.c_str());
        m.set_int(STEP_PREEMPTABLE, n);
    } else if (is("trace")) {
        if (!yes_no(value, "yes", "no", n)) invalid(value, keyword.c_str());
        m.set_int(JOB_TRACE, n);
    } else if (is("sysprio")) {
        const char* p = value;
        while (*p == ' ' || *p == '\t') ++p;
        const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
        if (!digits_only(digits) || !int32_value(p, n)) invalid(value, keyword.c_str());
        m.set_int(SYSPRIO, n);
    } else if (is("qz_size")) {
        if (!digits_only(value) || !int32_value(value, n)) invalid(value, keyword.c_str());
        m.set_int(QZ_SIZE, n);
    } else if (is("qz_shape")) {
        if (dimension_count(value) != 4) invalid(value, keyword.c_str());
        m.set_text(QZ_SHAPE, value);
    } else if (is("qz_connectivity")) {
        m.set_text(QZ_CONNECTIVITY, value);
    } else if (is("qz_block")) {
        m.set_text(QZ_BLOCK, value);
    } else if (is("qz_node_configuration")) {
        m.set_text(QZ_NODE_CONFIGURATION, value);
    } else if (is("qz_rotate")) {
        if (!yes_no(value, "true", "false", n)) invalid(value, keyword.c_str());
        m.set_int(QZ_ROTATE, n);
    } else if (is("qz_requirements")) {
        if (!valid_qz_requirements(value)) invalid(value, "qz_requirements");
        m.set_text(QZ_REQUIREMENTS, value);
    } else if (is("resources", true)) {
        m.set_text(RESOURCES, value);
    } else if (is("dstg_resources")) {
        m.set_text(DSTG_RESOURCES, value);
    } else if (is("node_resources", true)) {
        m.set_text(NODE_RESOURCES, value);
    } else if (is("cluster_option", true)) {
        m.set_text(CLUSTER_OPTION, value);
    } else {
        not_a_keyword(argument, false);
    }
}

void cluster_option(const char* name, Modification& m) {
    if (strcmp(name, "any") == 0) {
        dprintfx(CMD_MSG, 1, 138, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
                 MyName, name);
        usage();
        exit(1);
    }
    CvCluster* cluster = CvConfig::this_cluster;
    CvMCluster* local = cluster && cluster->get_multicluster() ? cluster->getMCluster() : nullptr;
    if (!local) {
        dprintfx(CMD_MSG, 17, 138, "%1$s: No multicluster environment found.\n", MyName);
        exit(1);
    }
    local->rel_ref(__PRETTY_FUNCTION__);
    if (strcmp(name, "all") != 0) {
        m.clusters.push_back(name);
        return;
    }
    SimpleVector<string> names(0, 5);
    char* words[] = {const_cast<char*>("all"), nullptr};
    char** cursor = words;
    GetClusters(&cursor, cluster, names);
    for (int i = 0; i < names.size(); ++i) m.clusters.push_back(names[i].data());
}

// One counted modification option; the second is refused.
void count_option(int letter, Modification& m) {
    if (++m.opt_num < 2) return;
    dprintfx(CMD_MSG, 1, 32,
             "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n", MyName,
             letter, "-x, -c, -m, -W, -C, -a, -s, -p");
    usage();
    exit(1);
}

void parse(int argc, char** argv, Modification& m) {
    int letter = 0;
    opterr = 0;
    while ((letter = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:t:d:")) != -1) {
        int n = 0;
        long wide = 0;
        if (strchr("acksmpCW", letter)) count_option(letter, m);
        switch (letter) {
            case 'q': m.quiet = true; break;
            case 'v':
                print_version_line(MyName);
                release_configuration();
                exit(0);
            case 'H':
                release_configuration();
                extended_usage();
            case 'c':
                if (!digits_only(optarg) || !int32_value(optarg, n)) invalid(optarg, "ConsumableCpus");
                m.set_int(CONSUMABLE_CPUS, n);
                break;
            case 'm':
                if (!digits_only(optarg) || !int64_value(optarg, wide)) invalid(optarg, "ConsumableMemory");
                m.set_wide(CONSUMABLE_MEMORY, wide);
                break;
            case 'W':
                if (!int32_value(optarg, n)) n = atoi(optarg);
                m.set_int(WCLIMIT_ADD_MIN, n);
                break;
            case 'C': m.set_text(JOB_CLASS, optarg); break;
            case 'a': m.set_text(ACCOUNT_NO, optarg); break;
            case 's': {
                const char* digits = optarg[0] == '-' ? optarg + 1 : optarg;
                if (!int32_value(optarg, n) || !digits_only(digits)) invalid(optarg, "q_sysprio");
                m.set_int(SYSPRIO, n);
                break;
            }
            case 'p':
                if (!yes_no(optarg, "preempt", "nopreempt", n)) invalid(optarg, "Preemptable");
                m.set_int(STEP_PREEMPTABLE, n);
                break;
            case 'k': keyword_option(optarg, m); break;
            case 't':
            case 'd':
                if (!digits_only(optarg) || !int32_value(optarg, n))
                    invalid(optarg, letter == 't' ? "start time" : "Duration");
                m.window[letter == 't' ? 0 : 1] = n;
                (letter == 't' ? m.have_start : m.have_duration) = true;
                m.set_window();
                break;
            case 'X': cluster_option(optarg, m); break;
            default: usage(), exit(1);
        }
    }
}

// "jobid.stepid" names a step of this machine.
std::string full_step_id(const char* word) {
    const char* dot = strchr(word, '.');
    if (dot && !strchr(dot + 1, '.')) return std::string(official_hostname().data()) + "." + word;
    return word;
}

// Sends the request once; false, after the messages, when it was not.
bool send_once(ModifyCall call, Modification& m, char** steps) {
    CV_modify_param* cmdp[] = {&m.record, nullptr};
    CvError* error = nullptr;
    const int rc = call(kApiVersion, &error, cmdp, steps, active_central_manager().c_str());
    if (rc == 0 || rc == -29) {
        if (!m.quiet || rc == -29) dprintfx(CMD_MSG, 1, 74, "%1$s: request has been sent to Corvane.\n", MyName);
        if (rc == -29) cv_error(&error, 1);
        delete error;
        return true;
    }
    cv_error(&error, 1);
    dprintfx(CMD_MSG, 1, 75, "%1$s: request has not been sent to Corvane.\n", MyName);
    return false;
}

}  // namespace

int cvmodify_main(int argc, char** argv, ModifyCall call) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-?", 2) == 0) usage(), exit(0);
    if (!load_configuration_or_say_so(printers, MyName)) return 1;
    Modification m;
    parse(argc, argv, m);
    if (m.have_start != m.have_duration) {
        dprintfx(D_ALWAYS, "%s: The %s and %s option must be specified.\n", MyName, "-t", "-d");
        return 1;
    }
    const int left = argc - optind;
    const bool needs_step = m.record.type != DYNAMIC_TRACE;
    if (m.record.type == UNUSED_EXECUTION_FACTOR || (needs_step && left != 1) || left > 1) {
        usage();
        return 1;
    }
    std::string step = left == 1 ? full_step_id(argv[optind]) : "";
    char* steps[] = {const_cast<char*>(step.c_str()), nullptr};
    char** step_list = needs_step || left == 1 ? steps : nullptr;
    if (m.clusters.empty()) {
        // A value left in the caller's environment names no cluster of
        // this command line: the request is for this cluster.
        putenv(const_cast<char*>("CV_CLUSTER_LIST="));
        const bool sent = send_once(call, m, step_list);
        putenv(const_cast<char*>("CV_CLUSTER_LIST="));
        if (!sent) return 1;
    }
    for (const std::string& name : m.clusters) {
        std::string setting = "CV_CLUSTER_LIST=" + name;
        putenv(setting.data());
        const bool sent = send_once(call, m, step_list);
        putenv(const_cast<char*>("CV_CLUSTER_LIST="));
        if (!sent) return 1;
    }
    release_configuration();
    printers.release();
    return 0;
}
