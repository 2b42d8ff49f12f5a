// cvhold: puts job steps on user or system hold, or releases them. The
// steps are named by job and step ids, or chosen by users and hosts; the
// central manager decides for each step whether the caller may hold or
// release it. Exits 0 when the request was sent and 1 on every refusal.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CommandFrame.h"
#include "JobControlFrame.h"
#include "cmdutil.h"
#include "config/ConfigKeywords.h"
#include "job/CvHoldParms.h"
#include "job/CvJobControl.h"
#include "util/CvGetOpt.h"
#include "util/Printer.h"

namespace {

const char* const MyName = "cvhold";

void usage() {
    dprintfx(CMD_MSG, 12, 1,
             "%1$s: Usage: cvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
             "[<joblist>] }\n",
             MyName);
}

[[noreturn]] void usage_exit() {
    usage();
    exit(1);
}

[[noreturn]] void extended_help() {
    usage();
    dprintfx(CMD_MSG, 12, 2,
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -s  Puts the steps in system hold (Corvane administrators only).\n"
             "  -r  Releases the steps from hold. A step in both system and user hold\n"
             "      needs two releases, one for each; only an administrator releases a system hold.\n"
             "  -X cluster_name  A remote cluster performs the request.\n"
             "  -u userlist  With -h, the users' jobs on the listed machines; alone, the users'\n"
             "      jobs monitored by the machine issuing the command.\n"
             "  -h hostlist  All jobs monitored on the listed machines, narrowed by -u when given.\n"
             "  joblist  host.jobid.stepid: the host defaults to the local machine, the step to\n"
             "      all steps of the job.\n",
             MyName);
    exit(0);
}

struct HoldOptions {
    int type = CV_HOLD_USER;
    bool quiet = false;
    bool procs_not_allowed = false;
    char** users = nullptr;
    char** hosts = nullptr;
    char** hosts_as_typed = nullptr;   // the -h names unchanged, for -X
    PROC_ID* procs = nullptr;
    std::string cluster_name;
    bool cluster_is_remote = false;
};

void parse(int argc, char** argv, HoldOptions& o) {
    CvGetOpt opts(argc, argv, "qsrh^u^o:X:");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) usage_exit();
        char** words = opts.list();
        switch (letter) {
        case 'q': o.quiet = true; break;
        case 's':
            o.type = CV_HOLD_SYSTEM;
            if (!caller_is_administrator()) {
                dprintfx(CMD_MSG, 12, 4,
                         "%1$s: 2512-229 Only a Corvane administrator is permitted to use the -s option of this "
                         "command.\n",
                         MyName);
                exit(1);
            }
            break;
        case 'r': o.type = CV_HOLD_RELEASE; break;
        case 'h': {
            if (list_runs_into_job_ids(words)) refuse_job_ids(MyName);
            char** cursor = words;
            free_word_list(o.hosts);
            o.hosts = GetHosts(&cursor, 1);
            free_word_list(o.hosts_as_typed);
            cursor = words;
            o.hosts_as_typed = GetHosts(&cursor, 0);
            o.procs_not_allowed = true;
            break;
        }
        case 'u': {
            if (list_runs_into_job_ids(words)) refuse_job_ids(MyName);
            char** cursor = words;
            free_word_list(o.users);
            o.users = GetStrings(&cursor);
            o.procs_not_allowed = true;
            break;
        }
        case 'o': usage_exit();
        case 'X':
            o.cluster_name = read_cluster_option(MyName, opts.value(), usage);
            o.cluster_is_remote = true;
            break;
        case '@': {
            if (o.procs_not_allowed) refuse_job_ids(MyName);
            char** cursor = words;
            free_proc_ids(o.procs);
            o.procs = nullptr;
            if (!GetProcs(&cursor, &o.procs)) exit(1);
            break;
        }
        default: usage_exit();
        }
    }
}

std::string audit_text(int type) {
    const std::string now = [] {
        const time_t t = time(nullptr);
        struct tm tm {};
        localtime_r(&t, &tm);
        char text[64];
        strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
        return std::string(text);
    }();
    const std::string user = caller_login();
    string text;
    if (type == CV_HOLD_RELEASE)
        text.sprintf("[%s]: User %s requests that one or more step(s) be released from hold from machine %s.",
                     now.c_str(), user.c_str(), official_hostname().data());
    else
        text.sprintf("[%s]: User %s requests that one or more step(s) be put in %s hold from machine %s.",
                     now.c_str(), user.c_str(), type == CV_HOLD_SYSTEM ? "system" : "user",
                     official_hostname().data());
    return text.data();
}

// With -X the host names are those of the named cluster: they are sent as
// typed. A user selection there needs a host list, unless the cluster is
// this machine's own.
void use_remote_host_names(HoldOptions& o) {
    if (!o.cluster_is_remote) return;
    free_word_list(o.hosts);
    o.hosts = o.hosts_as_typed;
    o.hosts_as_typed = nullptr;
    if (o.users && !o.hosts && !isThisMyLocalCluster(o.cluster_name)) {
        dprintfx(D_ALWAYS, "%s: The hostlist is not specified when the cluster name and the userlist are specified.\n", MyName);
        usage_exit();
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    if (argc < 2) usage_exit();
    help_prepass(argc, argv, MyName, usage, extended_help);
    if (!load_configuration_or_say_so(printers, MyName)) return 1;
    refuse_paxel(MyName);
    HoldOptions o;
    parse(argc, argv, o);
    use_remote_host_names(o);
    const bool have_ids = o.procs && o.procs[0].cluster != 0;
    if (!have_ids) {
        if (!o.users && !o.hosts) {
            dprintfx(CMD_MSG, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n", MyName);
            usage_exit();
        }
        if (!o.users && caller_login().empty()) {
            dprintfx(CMD_MSG, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
                     static_cast<int>(getuid()));
            return 1;
        }
        if (!o.hosts) {
            o.hosts = static_cast<char**>(calloc(2, sizeof(char*)));
            o.hosts[0] = strdup(official_hostname().data());
        }
    }
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, o.procs);
    CvHoldParms parms(CMD_FROM_USER);
    parms.messages = audit_text(o.type).c_str();
    if (parms.setCvHoldParms(o.type, o.users, o.hosts, steps, jobs) != 0) usage_exit();
    CvHoldCommand command{string(MyName)};
    if (o.cluster_is_remote) refuse_remote_cluster(MyName, o.cluster_name);
    const int rc = command.sendTransaction(parms, active_central_manager().c_str());
    for (char** list : {o.users, o.hosts, o.hosts_as_typed, steps, jobs}) free_word_list(list);
    free_proc_ids(o.procs);
    if (rc == CV_REQUEST_SENT) {
        if (!o.quiet) dprintfx(CMD_MSG, 12, 3, "%1$s: Hold command has been sent to the central manager.\n", MyName);
        release_configuration();
        printers.release();
        return 0;
    }
    if (rc == CV_REQUEST_REFUSED)
        dprintfx(CMD_MSG, 1, 39,
                 "%1$s: You are not authorized to issue this command. Only the owner of the job or the Corvane "
                 "administrator may issue the %2$s command.\n",
                 MyName, MyName);
    if (!o.quiet)
        dprintfx(CMD_MSG, 12, 6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n", MyName);
    return 1;
}
