// cvcancel: cancels job steps named by job and step ids, or chosen by users
// and hosts. The central manager removes each step the caller owns (an
// administrator's, any step) and refuses a request that names another
// user's step. -f, the flush of machines gone for good, is not served in
// this build; requests to other clusters (-X) neither. Exits 0 when the request was sent and 1 on every refusal.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandFrame.h"
#include "JobControlFrame.h"
#include "cmdutil.h"
#include "config/ConfigKeywords.h"
#include "job/CvCancelParms.h"
#include "job/CvJobControl.h"
#include "util/CvGetOpt.h"
#include "util/Printer.h"

namespace {

const char* MyName = "cvcancel";

void usage() {
    dprintfx(CMD_MSG, 5, 1,
             "%1$s: Usage: cvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
             "<hostlist>] [<joblist>] }\n",
             MyName);
}

[[noreturn]] void usage_exit() {
    usage();
    exit(1);
}

[[noreturn]] void extended_help() {
    usage();
    dprintfx(CMD_MSG, 5, 2,
             "Options:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "  -f hostlist  Forces all jobs running on the listed machines to be vacated and marks\n"
             "      the machines down: an administrator's clean-up after a machine crashed for good\n"
             "      or was removed before its work ended. Before the machine returns, its spool and\n"
             "      execute directories must be cleared.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -X cluster_name  The jobs are cancelled in that remote cluster.\n"
             "  -u userlist  With -h, the users' jobs on the listed machines; alone, the users'\n"
             "      jobs monitored by the machine issuing the command.\n"
             "  -h hostlist  All jobs monitored on the listed machines, narrowed by -u.\n"
             "  joblist  host.jobid.stepid.\n"
             "  -h given by an administrator without -u cancels the administrator's own jobs on the\n"
             "  listed machines; with -u it cancels the listed users' jobs on the listed machines.\n",
             MyName);
    exit(0);
}

struct CancelOptions {
    bool quiet = false;
    bool procs_not_allowed = false;
    bool cancel_machine = false;
    char** users = nullptr;
    char** hosts = nullptr;
    char** hosts_as_typed = nullptr;   // the -h names unchanged, for -X
    PROC_ID* procs = nullptr;
    std::string cluster_name;
    bool cluster_is_remote = false;
};

void parse(int argc, char** argv, CancelOptions& o) {
    CvGetOpt opts(argc, argv, "qf^h^u^o:X:");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        if (!opts.known()) usage_exit();
        char** words = opts.list();
        switch (letter) {
        case 'q': o.quiet = true; break;
        case 'f':
        case 'h': {
            if (list_runs_into_job_ids(words)) refuse_job_ids(MyName);
            char** cursor = words;
            free_word_list(o.hosts);
            o.hosts = GetHosts(&cursor, 1);
            if (letter == 'h') {
                free_word_list(o.hosts_as_typed);
                cursor = words;
                o.hosts_as_typed = GetHosts(&cursor, 0);
            }
            o.procs_not_allowed = true;
            if (letter == 'f') o.cancel_machine = true;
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

char** one_word(const std::string& word) {
    auto** list = static_cast<char**>(calloc(2, sizeof(char*)));
    list[0] = strdup(word.c_str());
    return list;
}

// With -X the host names are those of the named cluster: they are sent as
// typed. An empty user or host list counts as none; a user selection in
// another cluster needs a host list.
void select_lists(CancelOptions& o) {
    if (o.cluster_is_remote) {
        free_word_list(o.hosts);
        o.hosts = o.hosts_as_typed;
        o.hosts_as_typed = nullptr;
    }
    if (o.users && !o.users[0]) free_word_list(o.users), o.users = nullptr;
    if (o.hosts && !o.hosts[0]) free_word_list(o.hosts), o.hosts = nullptr;
    if (o.cluster_is_remote && o.users && !o.hosts && !isThisMyLocalCluster(o.cluster_name)) {
        dprintfx(D_ALWAYS, "%s: The hostlist must be specified when the cluster name and the userlist are specified.\n", MyName);
        usage_exit();
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(MyName, CommandPrinters::SET_N, 0);
    if (refuse_non_ascii_arguments(argc, argv, MyName)) return 1;
    if (argc < 2) usage_exit();
    help_prepass(argc, argv, MyName, usage, extended_help);
    load_configuration_or_say_so(printers, MyName);
    refuse_paxel(MyName);
    CancelOptions o;
    parse(argc, argv, o);
    select_lists(o);
    const bool have_ids = o.procs && o.procs[0].cluster != 0;
    if (!have_ids) {
        if (!o.users && !o.hosts && !o.cancel_machine) {
            dprintfx(D_ALWAYS | D_CATALOG, 5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n",
                     MyName);
            usage_exit();
        }
        if (!o.users) {
            if (!o.hosts) usage_exit();
            const std::string me = caller_login();
            if (me.empty()) {
                dprintfx(CMD_MSG, 12, 5, "%1$s: 2512-230 Can not find password entry for user %2$d\n", MyName,
                         static_cast<int>(getuid()));
                return 1;
            }
            o.users = one_word(me);
        }
        if (!o.hosts) o.hosts = one_word(official_hostname().data());
    }
    if (o.cancel_machine) {
        MyName = "cvcancel -f";
        set_dprintf_command(MyName);
        if (!caller_is_administrator()) {
            dprintfx(CMD_MSG, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                     MyName);
            printers.release();
            return 1;
        }
        // Without a host to flush the request is an ordinary cancel.
        if (o.hosts && o.hosts[0]) {
            dprintfx(D_ALWAYS, "%s: the flush of machines is not available in this build.\n", MyName);
            printers.release();
            return 1;
        }
    }
    char** steps = nullptr;
    char** jobs = nullptr;
    CreateSteplistJoblist(&steps, &jobs, o.procs);
    CvCancelParms parms(CMD_FROM_USER);
    if (parms.setCvCancelParms(o.users, o.hosts, steps, jobs, 0) != 0) usage_exit();
    CvCancelCommand command{string("cvcancel")};
    if (o.cluster_is_remote) refuse_remote_cluster(MyName, o.cluster_name);
    const int rc = command.sendTransaction(parms, active_central_manager().c_str());
    for (char** list : {o.users, o.hosts, o.hosts_as_typed, steps, jobs}) free_word_list(list);
    free_proc_ids(o.procs);
    if (rc == CV_REQUEST_SENT) {
        if (!o.quiet) dprintfx(CMD_MSG, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", MyName);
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
        dprintfx(CMD_MSG, 5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n", MyName);
    return 1;
}
