// cvctl: the administrator's control of the cluster's daemons. One keyword
// acts on this machine, on the machine named with -h or on every machine of
// the configuration (-g): start runs Corv_master here (or the resource
// manager's cvrctl there, through the remote shell); version, ckconfig and
// rmshm run the master or the configurator on each machine; drain and
// resume also run cvrctl once; every other keyword is one control request
// to each machine's master, which checks the identity its connection proves.
// Exits 0 when every machine was handled, 1 on usage errors, refusals and
// failed requests, 22 when the classes of a class drain or resume are not
// the configuration's.
#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CommandFrame.h"
#include "cmdutil.h"
#include "cvctl_runs.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CtlParms.h"
#include "job/CvJobControl.h"
#include "job/CvQueryJobs.h"
#include "security/PeerIdentity.h"
#include "util/OfficialHostname.h"
#include "util/Printer.h"

namespace {

const char* const cmdName = "cvctl";
// The resource manager's control tool for drain and resume.
const char* const kResourceManagerTool = "/opt/veltrixcv/Corv/resmgr/full/bin/cvrctl";
const char* const kDefaultRemoteShell = "/usr/bin/rsh";
const char* const kConfiguratorName = "Corv_configurator";
// Debug category of the configuration traffic.
constexpr uint64_t D_CONFIG_TRAFFIC = 0x80000;

// The command line as parsed.
struct Options {
    bool silent = false;
    bool global = false;
    std::string host;              // the -h argument as typed; empty without -h
    int keyword_index = 0;
};

// What the per-host work needs.
struct Control {
    Options options;
    std::string keyword;
    std::string local_name;        // this machine's official name
    std::string target_name;       // the -h name completed, or local_name
    std::string rsh = kDefaultRemoteShell;
    std::string master;            // the configuration's Corv_master
    std::string configurator;
    int type = CTL_BOOT;
    int errors = 0;
    int argc = 0;
    char** argv = nullptr;
};

bool silent = false;

void full_usage() {
    if (silent) return;
    dprintfx(CMD_MSG, 8, 15,
             "%1$s: Usage: cvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
             "\t-H means \"display usage\"\n"
             "\t-v means \"display command version\"\n"
             "\t-q means \"display error messages only\"\n"
             "\t-g means \"send command to all machines in the cluster\"\n"
             "\t-h means \"send command to <hostname>\"\n"
             "\n"
             "\tWhere <keyword> is one of\n"
             "\t\t\"version\"\n"
             "\t\t\"start [drained]\"\n"
             "\t\t\"stop\"\n"
             "\t\t\"recycle\"\n"
             "\t\t\"reconfig\"\n"
             "\t\t\"dumplogs [buffer | locks]\"\n"
             "\t\t\"flush\"\n"
             "\t\t\"suspend\"\n"
             "\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n"
             "\t\t\"resume [schedd | startd [<classlist> | allclasses]]\"\n"
             "\t\t\"purge <machinelist>\"\n"
             "\t\t\"capture <eventname>\"\n"
             "\t\t\"ckconfig\"\n"
             "\t\t\"rmshm\"\n",
             cmdName);
}

void one_line_usage() {
    dprintfx(CMD_MSG, 8, 7, "%1$s: Usage: cvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", cmdName);
}

[[noreturn]] void full_usage_exit(int status) {
    full_usage();
    exit(status);
}

[[noreturn]] void one_line_usage_exit() {
    one_line_usage();
    exit(1);
}

[[noreturn]] void incompatible(const char* option, const char* with) {
    dprintfx(CMD_MSG, 1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
             cmdName, option, with);
    one_line_usage_exit();
}

void invalid_input(const char* word, const char* for_what) {
    dprintfx(CMD_MSG, 1, 33, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", cmdName,
             word, for_what);
}

void pause_100ms() {
    timespec pause{0, 100000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

void sigint_handler(int) {}

// ---- the command line ----

Options parse_options(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strncmp(argv[i], "-?", 2) == 0) full_usage_exit(0);
    Options o;
    opterr = 0;
    // "+": the options end at the keyword, whose words may look like options.
    for (int letter; (letter = getopt(argc, argv, "+h:avgqs?H")) != -1;) {
        switch (letter) {
        case 'H': full_usage_exit(0);
        case 'v': print_version_line(cmdName), exit(0);
        case 'q': o.silent = silent = true; break;
        case 'g':
            if (!o.host.empty()) incompatible("-g", "-h");
            o.global = true;
            break;
        case 'h':
            if (o.global) incompatible("-h", "-g");
            o.host = optarg;
            break;
        case 'a':
        case 's': full_usage_exit(1);
        default: one_line_usage_exit();
        }
    }
    if (optind >= argc) full_usage_exit(1);
    for (int i = optind; i < argc; ++i)
        if (argv[i][0] == '-') full_usage_exit(1);
    o.keyword_index = optind;
    return o;
}

void fill_request(CtlParms& request, Control& c) {
    switch (request.setCtlParms(c.argc, c.argv, c.options.keyword_index)) {
    case -1:
        dprintfx(CMD_MSG, 8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n", cmdName);
        full_usage_exit(1);
    case -2:
        dprintfx(CMD_MSG, 8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", cmdName, c.keyword.c_str());
        full_usage_exit(1);
    case -3:
        dprintfx(CMD_MSG, 8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n",
                 cmdName);
        full_usage_exit(1);
    case -4: {
        const int next = c.options.keyword_index + 1;
        invalid_input(next < c.argc ? c.argv[next] : "", "dumplogs");
        full_usage_exit(1);
    }
    default: break;
    }
    c.type = request.getType();
}

// ---- paths ----

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Without a configuration: the installation's sbin beside this program's
// bin directory.
std::string configurator_beside_this_program() {
    char self[PATH_MAX] = {0};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return kConfiguratorName;
    return directory_of(directory_of(self)) + "/sbin/" + kConfiguratorName;
}

// With a configuration: beside the master it names.
std::string configurator_beside_master(const std::string& master) {
    return directory_of(master) + "/" + kConfiguratorName;
}

// ---- configuration and permission ----

// The library's lines while it reads the configuration go to standard
// error; the command's own to standard output.
void read_configuration(CommandPrinters& printers) {
    Printer::setDefPrinter(printers.err_printer);
    cv_configuration_loaded();
    Printer::setDefPrinter(printers.out_printer);
    // cvctl ends in many places once it has the configuration; each gives
    // it back.
    std::atexit(release_configuration);
}

void check_security_settings(const CvCluster& cluster) {
    if (strcasecmp(cluster.get_sec_enablement().data(), "PAXEL") != 0) return;
    for (const char* keyword : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"}) {
        const string& value = std::strcmp(keyword, "SEC_ADMIN_GROUP") == 0 ? cluster.get_sec_admin_group()
                                                                             : cluster.get_sec_services_group();
        if (value.length() > 0) continue;
        dprintfx(CMD_MSG, 8, 34,
                 "%1$s: 2512-191 %2$s is enabled for this Corvane cluster. The %3$s keyword of the configuration "
                 "file must be assigned a value.\n",
                 cmdName, "PAXEL", keyword);
        exit(1);
    }
}

void print_not_administrator() {
    dprintfx(CMD_MSG, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
             cmdName);
}

void print_group_refusal(const char* mechanism, const char* group_kind, const char* group) {
    dprintfx(CMD_MSG, 8, 35,
             "%1$s: 2512-193 %2$s is enabled for this Corvane cluster. Only members of the %3$s group %4$s are "
             "permitted to issue this command.\n",
             cmdName, mechanism, group_kind, group);
}

// Anyone may start the system; every other keyword is the administrators'.
// The master decides again by the identity of the connection: this check
// only spares a request that would be refused.
void verify_configuration(CvControlCommand& command, const Control& c) {
    const CvCluster* cluster = CvConfig::this_cluster;
    switch (command.verifyConfig()) {
    case 0: return;
    case -1: dprintfx(CMD_MSG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", cmdName); break;
    case -2:
        dprintfx(CMD_MSG, 1, 8,
                 "%1$s: 2512-007 CORV_ADMIN not specified in configuration file!\nNo administrator commands are "
                 "permitted.\n",
                 cmdName);
        break;
    case -3:
        if (c.keyword == "start") return;
        print_not_administrator();
        break;
    case -4: print_group_refusal("DCE", "DCE", cluster->get_dce_admin_group().data()); break;
    case -8:
        dprintfx(CMD_MSG, 1, 27, "%1$s: 2512-034 File %2$s not found.\n", cmdName, command.masterExecutable().data());
        break;
    default: break;
    }
    exit(1);
}

void choose_remote_shell(Control& c, const CvCluster& cluster) {
    const string& configured = cluster.get_cv_rsh_command();
    if (configured == string("default")) return;
    struct stat st {};
    if (stat(configured.data(), &st) != 0) {
        dprintfx(CMD_MSG, 28, 182,
                 "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not found "
                 "on the system.  Please verify that the full path name of the executable is specified.\n",
                 cmdName, "CV_RSH_COMMAND", configured.data(), configured.data());
        exit(1);
    }
    c.rsh = configured.data();
}

// ---- running programs ----

bool names_this_machine(const Control& c, const std::string& host) {
    return Machine::nameCompare(host.c_str(), c.local_name.c_str()) == 0;
}

void print_sent(const Control& c, const std::string& host) {
    if (!silent)
        dprintfx(CMD_MSG, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", cmdName, c.keyword.c_str(), host.c_str());
}

void print_unreachable(const std::string& host) {
    dprintfx(CMD_MSG, 8, 36, "%s: Unable to reach host %s.\n", cmdName, host.c_str());
}

void print_not_starting(const std::string& host) {
    dprintfx(CMD_MSG, 8, 6, "%s: Not starting Corvane on %s.\n", cmdName, host.c_str());
}

// A program on another machine: the remote shell never inherits this
// process's descriptors above standard error. Answers whether the remote
// shell started and exited 0; when not, the host is named as unreachable.
bool run_remote(const Control& c, const std::string& host, bool no_input, const std::vector<std::string>& command) {
    dprintfx(D_CONFIG_TRAFFIC, "Sending %s command to node %s\n", c.keyword.c_str(), host.c_str());
    const int status = cvctl::run_and_wait(cvctl::remote_run(c.rsh, host, no_input, command));
    if (status == -1 || !cvctl::ran_cleanly(status)) {
        print_unreachable(host);
        return false;
    }
    return true;
}

// The resource manager's tool, once, with the target as typed.
void run_resource_manager_tool(const Control& c, const char* order) {
    std::vector<std::string> argv{kResourceManagerTool};
    if (c.options.global)
        argv.push_back("-g");
    else if (!c.options.host.empty())
        argv.insert(argv.end(), {"-h", c.options.host});
    argv.push_back(order);
    cvctl::run_and_wait(argv);
}

// cvrctl on the other machine gets cvctl's own words, without -g and
// without the word "-h" and the one after it (so "-hnode" travels as it is).
std::vector<std::string> remote_start_command(const Control& c, const CvCluster& cluster) {
    std::vector<std::string> command{std::string(cluster.get_bin().data()) + "/cvrctl"};
    for (int i = 1; i < c.argc; ++i) {
        if (std::strcmp(c.argv[i], "-h") == 0) {
            ++i;
            continue;
        }
        if (std::strcmp(c.argv[i], "-g") == 0) continue;
        command.push_back(c.argv[i]);
    }
    return command;
}

bool in_machine_list(const std::string& host) {
    for (const string& name : CvConfig::machine_names())
        if (Machine::nameCompare(name.data(), host.c_str()) == 0) return true;
    return false;
}

// Host names are letters, digits, dots and dashes; nothing else names a
// machine the configuration could describe.
bool is_host_name(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char ch : name)
        if (!std::isalnum(ch) && ch != '.' && ch != '-') return false;
    return true;
}

// Under machine authentication only the machines of the configuration are
// started. Answers whether this host may be.
bool may_start(Control& c, const CvCluster& cluster, const std::string& host) {
    if (!cluster.get_machine_authenticate()) return true;
    Machine* machine = is_host_name(host) ? Machine::get_machine(host.c_str()) : nullptr;
    if (!machine) {
        dprintfx(CMD_MSG, 8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n", cmdName, host.c_str());
        ++c.errors;
    } else {
        machine->rel_ref(__PRETTY_FUNCTION__);   // the machine table keeps it
    }
    if (!machine || !in_machine_list(host)) {
        dprintfx(CMD_MSG, 8, 5, "%s: Host name %s not in machine list.\n", cmdName, host.c_str());
        print_not_starting(host);
        return false;
    }
    return true;
}

void start_here(const Control& c, const CvCluster& cluster, const std::string& host) {
    if (!silent) dprintfx(CMD_MSG, 8, 2, "%1$s: Attempting to start Corvane on host %2$s\n", cmdName, host.c_str());
    std::vector<std::string> argv{c.master};
    if (c.options.silent) argv.push_back("-q");
    if (c.type == CTL_BOOTDRAINED) argv.push_back("-d");
    const std::string core_dir = cluster.get_master_coredump_dir().data();
    if (!core_dir.empty() && core_dir != "/tmp") argv.insert(argv.end(), {"-C", core_dir});
    if (cvctl::run_and_wait(argv) == -1) print_not_starting(host);
}

void start_there(const Control& c, const CvCluster& cluster, const std::string& host) {
    const std::vector<std::string> argv =
        cvctl::remote_run(c.rsh, host, true, remote_start_command(c, cluster));
    dprintfx(D_CONFIG_TRAFFIC, "Sending %s command to node %s\n", c.keyword.c_str(), host.c_str());
    const int status = cvctl::run_and_wait(argv);
    if (status == -1)
        print_not_starting(host);
    else if (!cvctl::ran_cleanly(status))
        print_unreachable(host);
    pause_100ms();
}

void start_on(Control& c, const CvCluster& cluster, const std::string& host) {
    if (!may_start(c, cluster, host)) return;
    if (names_this_machine(c, host))
        start_here(c, cluster, host);
    else
        start_there(c, cluster, host);
}

// version and ckconfig: the master prints what it finds itself.
void run_master_with(const Control& c, const std::string& host, const char* option) {
    if (host == c.local_name) {
        cvctl::run_and_wait({c.master, option});
        return;
    }
    std::vector<std::string> command;
    const std::string lang = cvctl::lang_assignment(getenv("LANG"));
    if (!lang.empty()) command.push_back(lang);
    command.insert(command.end(), {c.master, option});
    run_remote(c, host, true, command);
}

void remove_segments_on(const Control& c, const std::string& host) {
    if (host == c.local_name)
        cvctl::run_and_wait({c.configurator, "-d"});
    else
        run_remote(c, host, false, {c.configurator, "-d"});
}

void send_request(Control& c, CvControlCommand& command, CtlParms& request, int daemon, const std::string& host) {
    const int delivered = command.sendTransaction(request, daemon, host.c_str());
    if (daemon == CV_MASTER && command.transactionReturnCode == -3) {
        const CvCluster* cluster = CvConfig::this_cluster;
        if (strcasecmp(cluster->get_sec_enablement().data(), "PAXEL") == 0)
            print_group_refusal("PAXEL", "UNIX", cluster->get_sec_admin_group().data());
        else
            print_not_administrator();
        ++c.errors;
    } else if (delivered == 0 || command.transactionReturnCode != 0) {
        dprintfx(CMD_MSG, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", cmdName,
                 c.keyword.c_str(), host.c_str());
        ++c.errors;
    } else {
        print_sent(c, host);
    }
    command.transactionReturnCode = 0;
    if (daemon == CV_MASTER && (c.type == CTL_RECYCLE || c.type == CTL_REREAD_CONFIG)) pause_100ms();
}

void handle_host(Control& c, CvControlCommand& command, CtlParms& request, const CvCluster& cluster,
                 const std::string& host) {
    switch (c.type) {
    case CTL_BOOT:
    case CTL_BOOTDRAINED: start_on(c, cluster, host); break;
    case CTL_DRAINSCHEDD:
    case CTL_RESUMESCHEDD: break;
    case CTL_PURGE: send_request(c, command, request, CV_SCHEDD, host); break;
    case CTL_VERSION: run_master_with(c, host, "-V"); break;
    case CTL_CKCONFIG: run_master_with(c, host, "-c"); break;
    case CTL_RMSHM: remove_segments_on(c, host); break;
    default: send_request(c, command, request, CV_MASTER, host); break;
    }
}

std::vector<std::string> target_hosts(const Control& c) {
    if (!c.options.global) return {c.target_name};
    std::vector<std::string> hosts;
    for (const string& name : CvConfig::machine_names()) hosts.push_back(name.data());
    return hosts;
}

void catch_interrupts(int type) {
    if (type == CTL_VERSION || type == CTL_BOOTDRAINED || type == CTL_PURGE) return;
    struct sigaction action {};
    action.sa_handler = sigint_handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

void run_resource_manager_order(const Control& c) {
    if (c.type == CTL_DRAIN || c.type == CTL_DRAINSCHEDD) run_resource_manager_tool(c, "drain");
    if (c.type == CTL_RESUME || c.type == CTL_RESUMESCHEDD) run_resource_manager_tool(c, "resume");
}

bool is_class_order(int type) { return type == CTL_DRAINCLASS || type == CTL_RESUMECLASS; }

}  // namespace

int main(int argc, char** argv) {
    CommandPrinters printers(cmdName, CommandPrinters::SET_E, 0);
    if (refuse_non_ascii_arguments(argc, argv, cmdName)) return 1;

    Control c;
    c.argc = argc;
    c.argv = argv;
    c.options = parse_options(argc, argv);
    c.keyword = argv[c.options.keyword_index];
    CtlParms request(CMD_FROM_USER);
    fill_request(request, c);

    if (c.type == CTL_RMSHM && !c.options.global && c.options.host.empty()) {
        cvctl::run_and_wait({configurator_beside_this_program(), "-d"});
        return 0;
    }

    read_configuration(printers);
    CvControlCommand command(cmdName);
    const CvCluster* cluster = CvConfig::this_cluster;
    if (cluster) check_security_settings(*cluster);
    verify_configuration(command, c);
    c.local_name = official_hostname().data();
    c.target_name = c.options.host.empty() ? c.local_name : adjustHostName(c.options.host.c_str()).data();
    c.master = command.masterExecutable().data();
    c.configurator = configurator_beside_master(c.master);

    if (c.type == CTL_CKCONFIG && c.options.global) {
        invalid_input("ckconfig", "-g");
        c.options.global = false;
    }
    if (is_class_order(c.type) && !(request.getClassList().size() > 0 &&
                                    request.getClassList()[0] == string("allclasses"))) {
        const int checked = command.verifyClasses(request);
        if (checked == 0 || checked == -1 || checked == -2) return 22;
    }
    choose_remote_shell(c, *cluster);
    request.setName(PeerIdentity::of(getuid(), getgid(), IdentitySource::UnixPeerCred).user);
    request.setUid(static_cast<int>(getuid()));

    const std::vector<std::string> hosts = target_hosts(c);
    catch_interrupts(c.type);
    run_resource_manager_order(c);
    if (hosts.empty()) return 0;
    for (const std::string& host : hosts) handle_host(c, command, request, *cluster, host);
    return c.errors != 0 ? 1 : 0;
}
