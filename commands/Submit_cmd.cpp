// cvsubmit: hands one job command file (or standard input) to the local
// schedd through the submit call and prints the new job's name. With -s it
// stays until every step has completed: the schedd runs the step-notify
// program for each step, which connects back to this command and sends a
// notice that starts with the marker and carries this submission's token
// and the step's id. Only notices from this machine (where the schedd of
// the submit call runs) count, each step once.
// Errors and usage go to standard error; the exit status is the call's.
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "CommandFrame.h"
#include "job/CvJobControl.h"
#include "Submit_cmd_print.h"
#include "cmdutil.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "security/SecuritySettings.h"
#include "util/Printer.h"

#ifndef CORV_STEPNOTIFY_PATH
#define CORV_STEPNOTIFY_PATH "/opt/veltrixcv/Corv/scheduler/full/bin/cvstepnotify"
#endif

namespace {

const char* const kName = "cvsubmit";
constexpr char kMarker[] = "FOOBAR";
// How long one notifier connection may stay silent before it is dropped.
constexpr int kNoticeTimeoutSeconds = 10;

CommandPrinters* g_printers = nullptr;

void usage() {
    dprintfx(CMD_MSG, 2, 20,
             "%1$s: Usage: cvsubmit [-H] [-?] [-v] [-q] [-s] [-X {cluster_list | any}] [-p user_monitor_program ] "
             "[<cmdfile> | -]\n",
             kName);
}

[[noreturn]] void usage_exit(int status) {
    usage();
    exit(status);
}

void extended_help() {
    usage();
    dprintfx(CMD_MSG, 2, 146,
             "\nOptions:\n"
             "  -H  Provides extended help information.\n"
             "  -?  Provides a short usage message.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -s  Specifies that the command does not exit until all steps of the job have completed.\n"
             "  -X  A blank-delimited list of cluster names or the reserved word any: a single name submits\n"
             "      to that cluster, several names let the installation exit CLUSTER_METRIC choose one of them,\n"
             "      any lets it choose among all clusters.\n"
             "  -p  A user program that the schedd daemon runs to return the job step id and job step state.\n"
             "  cmdfile  The job command file holding the Corvane commands.\n"
             "  -   The job command file is read from standard input, ended with Ctrl-D.\n\n"
             "  The command submits a job to be dispatched on the requirements in its job command file;\n"
             "  such a file may also carry a shell script for an NQS node.\n");
}

bool is_stdin_word(const char* a) { return a[0] == '-' && (a[1] == '\0' || a[1] == ' ' || a[1] == '\n'); }
bool is_option(const char* a) { return a[0] == '-' && !is_stdin_word(a); }

struct Options {
    const char* job_cmd_file = nullptr;
    std::string monitor_program;
    bool have_monitor = false;
    bool quiet = false, stdin_file = false, print_job = false, remote = false, sync = false;
    std::string cluster_list = "CV_CLUSTER_LIST=";
    int cluster_count = 0;
    bool jcf_seen = false;
};

// The monitor program made absolute against the current directory.
std::string absolute_program(const char* name) {
    if (name[0] == '/') return name;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        dprintfx(CMD_MSG, 2, 58, "%1$s: 2512-090 The getcwd function failed with error %2$s.\n", kName,
                 strerror(errno));
        usage_exit(1);
    }
    if (name[0] == '.' && name[1] == '/') return std::string(cwd) + strchr(name, '/');
    return std::string(cwd) + "/" + name;
}

// The -X list from argv[i + 1] on. The word that ends the list ends the
// options too: nothing after it is read.
void take_clusters(int argc, char** argv, int i, Options& o) {
    if (o.jcf_seen) usage_exit(1);
    if (i + 1 >= argc) usage_exit(0);
    o.remote = true;
    int k = i + 1;
    // A word after -X that begins with a dash, or the only word after it:
    // the list stays empty and there is no job command file.
    if (argv[k][0] == '-' || k + 1 >= argc) return;
    int taken = 0;
    std::string last;
    for (;; ++k) {
        o.cluster_list += std::string(argv[k]) + " ";
        last = argv[k];
        ++taken;
        if (k + 1 >= argc) return;
        const char* after = argv[k + 1];
        if (is_stdin_word(after)) {
            o.stdin_file = true;
            o.cluster_count = taken - 1;
            return;
        }
        if (is_option(after)) {
            if (after[1] != 'q' && after[1] != 'P') usage_exit(1);
            if (after[1] == 'q') o.quiet = true;
            else o.print_job = true;
            // The last name is the job command file, not a cluster.
            o.cluster_list.erase(o.cluster_list.size() - last.size() - 1);
            if (taken > 1) o.job_cmd_file = argv[k], o.jcf_seen = true;
            o.cluster_count = taken - 1;
            return;
        }
        if (k + 2 >= argc) {
            o.job_cmd_file = argv[k + 1];
            o.jcf_seen = true;
            o.cluster_count = taken;
            return;
        }
    }
}

void parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!is_option(a)) {
            if (is_stdin_word(a)) {
                o.stdin_file = true;
                continue;
            }
            if (o.jcf_seen) usage_exit(1);
            o.job_cmd_file = a;
            o.jcf_seen = true;
            continue;
        }
        switch (a[1]) {
        case 'q': o.quiet = true; break;
        case 's': o.sync = true; break;
        case 'P': o.print_job = true; break;
        case 'p':
            if (o.have_monitor || i + 1 >= argc) usage_exit(1);
            if (argv[i + 1][0] == '-') {
                dprintfx(CMD_MSG, 45, 3, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n",
                         kName, "user_monitor_program", "user_monitor_program", "-p");
                usage_exit(1);
            }
            if (i + 2 < argc && !is_option(argv[i + 2]) && !is_stdin_word(argv[i + 2]) && o.jcf_seen) usage_exit(1);
            o.monitor_program = absolute_program(argv[++i]);
            o.have_monitor = true;
            break;
        case 'X': take_clusters(argc, argv, i, o); return;
        default: usage_exit(1);
        }
    }
}

// A random token that every notice of this submission must carry.
std::string new_token() {
    unsigned char bytes[16];
    FILE* f = fopen("/dev/urandom", "rb");
    const bool ok = f && fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
    if (f) fclose(f);
    if (!ok) return "";
    std::string hex;
    char two[3];
    for (unsigned char b : bytes) snprintf(two, sizeof two, "%02x", b), hex += two;
    return hex;
}

struct Listener {
    int sock = -1;
    int port = 0;
    std::string arg;
    std::string token;
};

bool open_listener(Listener& l) {
    // The daemons of our clusters speak IPv4 among each other.
    const int family = AF_INET;
    auto fail = [&]() {
        dprintfx(CMD_MSG, 58, 35, "%s2539-860 %s cannot create a listen socket.\n", "", kName);
        return false;
    };
    l.sock = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.sock < 0) return fail();
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_any;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof(sockaddr_in);
    }
    if (bind(l.sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail();
    // Listening before the job is submitted: a step that ends at once
    // finds the socket ready, its notice waits in the backlog.
    if (listen(l.sock, 5) != 0) return fail();
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) return fail();
    socklen_t got = sizeof addr;
    if (getsockname(l.sock, reinterpret_cast<sockaddr*>(&addr), &got) != 0) return fail();
    l.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    l.token = new_token();
    if (l.token.empty()) return fail();
    l.arg = std::string(host) + ":" + std::to_string(l.port) + ":" + (family == AF_INET6 ? "6" : "4") + ":" + l.token;
    return true;
}

// The step-notify program installed beside this command.
std::string stepnotify_path() {
    char self[PATH_MAX] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return CORV_STEPNOTIFY_PATH;
    std::string dir = self;
    const std::string beside = dir.substr(0, dir.rfind('/') + 1) + "cvstepnotify";
    return access(beside.c_str(), X_OK) == 0 ? beside : CORV_STEPNOTIFY_PATH;
}

// An address of this machine is one a socket can be bound to.
bool is_local_address(const sockaddr_storage& peer) {
    sockaddr_storage addr = peer;
    socklen_t len;
    if (addr.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = 0;
        len = sizeof(sockaddr_in);
    } else if (addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = 0;
        len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    const int probe = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool local = bind(probe, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    close(probe);
    return local;
}

// The step a notice names when it begins with the marker and this
// submission's token (followed by a blank or its end); false otherwise.
bool step_of_notice(const char* notice, size_t n, const std::string& expected, std::string& step) {
    if (n < expected.size() || memcmp(notice, expected.data(), expected.size()) != 0) return false;
    if (n > expected.size() && notice[expected.size()] != ' ') return false;
    const std::string rest(notice + expected.size(), n - expected.size());
    const size_t from = rest.find_first_not_of(' ');
    step = from == std::string::npos ? "" : rest.substr(from, rest.find(' ', from) - from);
    return true;
}

// Counts the steps whose notices carry the marker and this submission's
// token until every step has reported; a step reported twice counts once.
// Answers -1 when a receive fails.
int wait_for_steps(Listener& l, int step_cnt) {
    const std::string expected = std::string(kMarker) + l.token;
    std::set<std::string> reported;
    int rc = 0;
    while (step_cnt > 0) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        const int c = accept(l.sock, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (c < 0) {
            if (errno == EINTR) continue;
            rc = -1;
            break;
        }
        if (!is_local_address(peer)) {
            close(c);
            continue;
        }
        timeval tv{kNoticeTimeoutSeconds, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[257] = {0};
        const ssize_t n = recv(c, buffer, 256, 0);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            dprintfx(CMD_MSG, 2, 107, "%1s: 2512-096 Error receiving notification of job step completion.\n", kName);
            close(c);
            rc = -1;
            break;
        }
        std::string step;
        if (n > 0 && step_of_notice(buffer, static_cast<size_t>(n), expected, step) && reported.insert(step).second)
            --step_cnt;
        shutdown(c, SHUT_RDWR);
        close(c);
    }
    shutdown(l.sock, SHUT_RDWR);
    close(l.sock);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(kName, CommandPrinters::SET_E, D_ALWAYS);
    g_printers = &printers;
    Printer::setDefPrinter(printers.err_printer);
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') continue;
        const char c = argv[i][1];
        if (c == 'v') {
            Printer::setDefPrinter(printers.out_printer);
            print_version_line(kName);
            return 0;
        }
        if (c == 'H') return extended_help(), 0;
        if (c == '?') usage_exit(0);
    }
    putenv(const_cast<char*>("CV_CLUSTER_LIST="));
    putenv(const_cast<char*>("CV_CLUSTER_OPTION="));
    if (argc > 12 || argc < 2) usage_exit(1);

    Options o;
    parse_options(argc, argv, o);
    if (o.have_monitor && o.sync) {
        dprintfx(CMD_MSG, 1, 31, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", kName,
                 "-p", "-s");
        usage_exit(1);
    }
    if (!o.job_cmd_file && !o.stdin_file) usage_exit(1);
    char* temp_file = nullptr;
    if (o.stdin_file) {
        temp_file = write_stdin();
        if (!temp_file) return 255;
        if (!o.quiet) {
            Printer::setDefPrinter(printers.out_printer);
            dprintfx(CMD_MSG, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", kName, temp_file);
            Printer::setDefPrinter(printers.err_printer);
        }
        o.job_cmd_file = temp_file;
    }
    int rc = 0;
    static std::string cluster_env;
    if (o.remote) {
        cluster_env = o.cluster_list;
        if (putenv(cluster_env.data()) != 0) {
            dprintfx(CMD_MSG, 2, 238, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n", kName,
                     "CV_CLUSTER_LIST");
            rc = -1;
        }
    }
    Listener listener;
    std::string monitor_arg;
    if (o.sync) {
        if (!cv_configuration_loaded()) {
            dprintfx(CMD_MSG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", kName);
            return 1;
        }
        if (!open_listener(listener)) rc = -1;
        monitor_arg = listener.arg;
        if (rc != -1) o.monitor_program = stepnotify_path(), o.have_monitor = true;
    }
    JobManagement* jm = nullptr;
    Job* job = nullptr;
    CvError* error = nullptr;
    if (rc == 0)
        rc = cv_submit_xtnd(o.job_cmd_file, &jm, &job, o.have_monitor ? o.monitor_program.c_str() : nullptr,
                            o.sync ? monitor_arg.c_str() : nullptr, 10, nullptr, &error, 1);
    Printer::setDefPrinter(printers.err_printer);
    if (error) {
        if (!o.quiet) error->explain(CvError::SEVINFO, 0);
        error->explain(CvError::SEVERROR, 1);
        delete error;
    }
    int step_cnt = 0;
    if (rc != 0) {
        dprintfx(CMD_MSG, 2, 21, "%1$s: 2512-051 This job has not been submitted to Corvane.\n", kName);
    } else {
        if (o.print_job) print_job(job);
        step_cnt = job->stepCount();
        if (!o.quiet) {
            Printer::setDefPrinter(printers.out_printer);
            if (step_cnt < 2)
                dprintfx(CMD_MSG, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", kName,
                         job->scheddHost().data(), job->number());
            else
                dprintfx(CMD_MSG, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
                         kName, job->scheddHost().data(), job->number(), step_cnt);
            Printer::setDefPrinter(printers.err_printer);
        }
    }
    delete jm;
    if (job) job->rel_ref(__PRETTY_FUNCTION__);
    if (temp_file) {
        rm_temp_file(temp_file);
        free(temp_file);
    }
    if (o.sync && rc == 0 && listener.sock >= 0) {
        if (wait_for_steps(listener, step_cnt) != 0) rc = -1;
    }
    release_configuration();
    printers.release();
    return rc & 0xff;
}
