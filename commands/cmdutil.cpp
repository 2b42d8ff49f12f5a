// The shared command utilities: collecting the words after an option,
// turning job and step identifiers into the lists the query and command
// objects take, the status level, the ASCII check, the Corv_CM record and
// column layout. Word lists grow by 32 and stay null-terminated; a failed
// allocation prints 2512-010 and yields null, as the callers expect.
#include "cmdutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "config/CvConfig.h"
#include "security/SecuritySettings.h"
#include "config/CvCluster.h"
#include "config/CvMCluster.h"
#include "util/Catalog.h"
#include "util/CmRecord.h"
#include "util/Printer.h"

namespace {

constexpr int kInitialSlots = 128;
constexpr int kGrowth = 32;

const char* command_name() { return dprintf_command(); }

bool starts_option(const char* word) { return word && word[0] == '-'; }

// Makes room for one more entry (and the terminator) in a zero-filled array
// of `slots` entries holding `used`; false when memory runs out.
template <typename T>
bool grow_if_full(T*& array, int used, int& slots) {
    if (used < slots) return true;
    T* grown = static_cast<T*>(realloc(array, sizeof(T) * (slots + kGrowth + 1)));
    if (!grown) return false;
    memset(grown + slots + 1, 0, sizeof(T) * kGrowth);
    array = grown;
    slots += kGrowth;
    return true;
}

template <typename T>
T* new_array(int& slots) {
    slots = kInitialSlots;
    return static_cast<T*>(calloc(slots + 1, sizeof(T)));
}

char** collect(char*** argv, int* count, bool hosts, bool adjust) {
    if (count) *count = 0;
    if (!argv || !*argv || !**argv) return nullptr;
    int slots = 0;
    char** list = new_array<char*>(slots);
    if (!list) return print_out_of_memory(command_name()), nullptr;
    int used = 0;
    while (**argv && !starts_option(**argv)) {
        if (!grow_if_full(list, used, slots)) {
            free_word_list(list);
            print_out_of_memory(command_name());
            if (count) *count = 0;
            return nullptr;
        }
        const string word = hosts && adjust ? adjustHostName(**argv) : string(**argv);
        list[used++] = strdup(word.data());
        ++*argv;
    }
    if (count) *count = used;
    return list;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// ---- columns ----

void set_disp_rec(DISPLAY_RECORD* rec, const char* title, int set, int number, int width) {
    rec->title = title;
    rec->title_set_number = set;
    rec->title_msg_number = number;
    rec->width = width;
}

void resize_disp_rec(DISPLAY_RECORD* rec, int width) {
    const int sign = rec->width < 0 ? -1 : 1;
    const int have = std::abs(rec->width);
    const int want = std::abs(width);
    rec->width = sign * (want > have ? want : have);
}

void resize_disp_rec(DISPLAY_RECORD* rec, const char* text) {
    resize_disp_rec(rec, static_cast<int>(strlen(text ? text : "")));
}

void print_with_width(string& out, const DISPLAY_RECORD* rec, const char* text, int adjust) {
    char directive[32];
    const char* align = adjust == LEFT_ADJUSTED ? "-" : "";
    if (rec->width > 0) snprintf(directive, sizeof directive, "%%%s%d.%ds", align, rec->width, rec->width);
    else if (rec->width < 0) snprintf(directive, sizeof directive, "%%%s%ds", align, -rec->width);
    else snprintf(directive, sizeof directive, "%%%ss", align);
    out = "";
    out.sprintf(directive, text ? text : "");
}

void print_separator(string& out, const DISPLAY_RECORD* rec, const char* text) {
    const int times = std::abs(rec->width) > 0 ? std::abs(rec->width) : 1;
    std::string s;
    for (int i = 0; i < times; ++i) s += text ? text : "";
    out = s.c_str();
}

const char* disp_rec_title(const DISPLAY_RECORD* rec) {
    if (rec->title_msg_number < 0) return rec->title ? rec->title : "";
    return cv_catgets(rec->title_set_number, rec->title_msg_number, rec->title ? rec->title : "");
}

// ---- identifiers and word lists ----

bool ConvertToProcId(const char* word, PROC_ID& id) {
    id = PROC_ID{0, -1, nullptr};
    if (!word || !*word) return false;
    std::string text = word;
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(text.substr(start, dot - start));
    parts.push_back(text.substr(start));
    if (!all_digits(parts.back())) return false;
    size_t numbers = 1;
    if (parts.size() >= 2 && all_digits(parts[parts.size() - 2])) numbers = 2;
    std::string host;
    for (size_t i = 0; i + numbers < parts.size(); ++i) host += (i ? "." : "") + parts[i];
    if (parts.size() > numbers && host.empty()) return false;   // ".12"
    const long job = strtol(parts[parts.size() - numbers].c_str(), nullptr, 10);
    const long step = numbers == 2 ? strtol(parts.back().c_str(), nullptr, 10) : -1;
    if (job < 1 || job > 0x7fffffff || step > 0x7fffffff) return false;
    if (host.empty()) host = official_hostname().data();
    id.cluster = static_cast<int>(job);
    id.proc = static_cast<int>(step);
    id.from_host = strdup(host.c_str());
    return id.from_host != nullptr;
}

char** GetStrings(char*** argv) { return collect(argv, nullptr, false, false); }
char** GetStrings2(char*** argv, int* count) { return collect(argv, count, false, false); }
char** GetHosts(char*** argv, int append_domain) { return collect(argv, nullptr, true, append_domain == 1); }
char** GetHosts2(char*** argv, int* count) { return collect(argv, count, true, true); }

namespace {

int get_procs(char*** argv, PROC_ID** list, int* count, bool stop_at_option) {
    if (count) *count = 0;
    int slots = 0;
    *list = new_array<PROC_ID>(slots);
    if (!*list) return print_out_of_memory(command_name()), 0;
    int used = 0;
    while (argv && *argv && **argv && !(stop_at_option && starts_option(**argv))) {
        char* word = **argv;
        if (stop_at_option) {
            // "id@cluster": the identifier alone, cut in the vector itself.
            if (char* at = strchr(word + (word[0] == '@'), '@')) *at = '\0';
        }
        PROC_ID id;
        if (!ConvertToProcId(word, id)) {
            dprintfx(CMD_MSG, 12, 8,
                     "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
                     "Corvane job or job step.\n",
                     command_name(), word);
            free_proc_ids(*list);
            *list = nullptr;
            if (count) *count = 0;
            return 0;
        }
        if (!grow_if_full(*list, used, slots)) {
            free(id.from_host);
            free_proc_ids(*list);
            *list = nullptr;
            print_out_of_memory(command_name());
            return 0;
        }
        (*list)[used++] = id;
        ++*argv;
    }
    if (count) *count = used;
    return 1;
}

bool add_id(char**& list, int& used, int& slots, const char* text) {
    list[used++] = strdup(text);
    return grow_if_full(list, used, slots);
}

}  // namespace

int GetProcs(char*** argv, PROC_ID** list) { return get_procs(argv, list, nullptr, false); }
int GetProcs2(char*** argv, PROC_ID** list, int* count) { return get_procs(argv, list, count, true); }

int CreateSteplistJoblist2(char*** steplist, char*** joblist, PROC_ID* procs, int* nsteps, int* njobs) {
    *steplist = nullptr;
    *joblist = nullptr;
    if (nsteps) *nsteps = 0;
    if (njobs) *njobs = 0;
    if (!procs || procs[0].cluster == 0) return 0;
    int step_slots = 0, job_slots = 0, steps = 0, jobs = 0;
    char** sl = new_array<char*>(step_slots);
    char** jl = new_array<char*>(job_slots);
    bool ok = sl && jl;
    for (PROC_ID* p = procs; ok && p->cluster != 0; ++p) {
        if (p->cluster < 0 || !p->from_host || strlen(p->from_host) > 255 || p->proc < -1) continue;
        string text;
        if (p->proc == -1) {
            text.sprintf("%s.%d", p->from_host, p->cluster);
            ok = add_id(jl, jobs, job_slots, text.data());
        } else {
            text.sprintf("%s.%d.%d", p->from_host, p->cluster, p->proc);
            ok = add_id(sl, steps, step_slots, text.data());
        }
    }
    if (!ok) {
        free_word_list(sl);
        free_word_list(jl);
        print_out_of_memory(command_name());
        return 0;
    }
    *steplist = sl;
    *joblist = jl;
    if (nsteps) *nsteps = steps;
    if (njobs) *njobs = jobs;
    return 1;
}

int CreateSteplistJoblist(char*** steplist, char*** joblist, PROC_ID* procs) {
    return CreateSteplistJoblist2(steplist, joblist, procs, nullptr, nullptr);
}

void free_word_list(char** list) {
    if (!list) return;
    for (char** w = list; *w; ++w) free(*w);
    free(list);
}

void free_proc_ids(PROC_ID* list) {
    if (!list) return;
    for (PROC_ID* p = list; p->cluster != 0; ++p) free(p->from_host);
    free(list);
}

int size_of_list(void** list) {
    int n = 0;
    while (list && list[n]) ++n;
    return n;
}

void GetClusters(char*** words, CvCluster* cluster, SimpleVector<string>& list) {
    auto add = [&list](const string& name) {
        for (int i = 0; i < list.size(); ++i)
            if (strcmp(list[i].data(), name.data()) == 0) return;
        list[list.size()] = name;
    };
    while (words && *words && **words && !starts_option(**words)) {
        string word = **words;
        ++*words;
        word.strip();
        if (strcmp(word.data(), "any") == 0) {
            dprintfx(D_ALWAYS, "The reserved word \"%s\" is not a valid value for -X for this command.\n", "any");
            exit(1);
        }
        if (strcmp(word.data(), "all") != 0) {
            add(word);
            continue;
        }
        if (!cluster) {
            list.clear();
            add(word);
        } else if (cluster->get_multicluster()) {
            // The remote clusters of the multicluster record are not kept by
            // the configuration yet: "all" names the local cluster alone. The
            // record comes with a reference, given back here.
            if (CvMCluster* local = cluster->getMCluster()) {
                add(local->name());
                local->rel_ref(__PRETTY_FUNCTION__);
            }
        }
    }
}

string adjustHostName(const char* name) {
    if (!name) return string("");
    const string& me = official_hostname();
    if (strcmp(name, "localhost") == 0 || trim_domain(me.data()) == string(name)) return me;
    return string(name);
}

string trim_domain(const char* name) {
    if (!name) return string("");
    const char* dot = strchr(name, '.');
    return dot ? string(std::string(name, dot - name).c_str()) : string(name);
}

int formFullRid(string& id) {
    std::string text = id.data();
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".r") == 0) text.resize(text.size() - 2);
    const size_t dot = text.rfind('.');
    const std::string host = dot == std::string::npos ? official_hostname().data() : text.substr(0, dot);
    const std::string number = dot == std::string::npos ? text : text.substr(dot + 1);
    if (host.empty() || number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(number.substr(0, 9)) == 0 || number.size() > 9)
        return -1;
    id = string((host + "." + number + ".r").c_str());
    return 0;
}

string trunc_string(const char* text, int limit) {
    const std::string s = text ? text : "";
    if (static_cast<long>(s.size()) < limit) return string(s.c_str());
    // A shortened text is at most 4095 characters, whatever the limit.
    return string(s.substr(0, limit < 0 ? 0 : std::min(limit, 4095)).c_str());
}

// ---- status level ----

namespace {
bool level_of(const char* word, QueryLevel& level) {
    static const char* const kNames[] = {"CLUSTER", "MACHINE_GROUP", "MACHINE", "ACROSS_SUPER", "SUPER"};
    if (!word) return false;
    for (int i = 0; i < 5; ++i)
        if (strcasecmp(word, kNames[i]) == 0) return level = static_cast<QueryLevel>(i), true;
    return false;
}
}  // namespace

void initialQueryLevel(QueryLevel& level) { level_of(getenv("CORV_STATUS_LEVEL"), level); }

int parseQueryLevel(char*** words, QueryLevel& level) {
    if (!words || !*words || !**words) return 1;
    return level_of(**words, level) ? 0 : 1;
}

// ---- arguments, central manager record ----

int nls_verify_string(const char*, const char* word) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(word ? word : ""); *c; ++c)
        if (*c > 0x7f) return 1;
    return 0;
}

int NLS_CommandLineCheck(int argc, char** argv, const char* name) {
    for (int i = 0; i < argc; ++i)
        if (int rc = nls_verify_string(name, argv[i])) return rc;
    return 0;
}

bool refuse_non_ascii_arguments(int argc, char** argv, const char* name) {
    if (NLS_CommandLineCheck(argc, argv, name) == 0) return false;
    dprintfx(CMD_MSG, 17, 90,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             name);
    return true;
}

FILE* OpenCmFile(const char* dir, const char* mode) { return open_cm_rec(dir, mode); }

char* ReadCmRec(const char* dir) { return read_cm_rec(dir); }

// ---- common messages ----

void print_version_line(const char* name) {
    dprintfx(CMD_MSG, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", name, "0.1.0", "0",
             __DATE__, "Linux", 231);
}

void print_out_of_memory(const char* name) {
    dprintfx(CMD_MSG, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", name);
}

std::string active_central_manager() {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return "";
    if (char* name = ReadCmRec(cluster->get_log_directory().data())) {
        std::string cm = name;
        free(name);
        return cm;
    }
    const Vector<string>& list = cluster->get_central_manager_list();
    return list.size() > 0 ? list[0].data() : "";
}
