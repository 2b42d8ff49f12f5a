#include "process/NetProcess.h"


#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ClusterSecurity.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "process/CvNetProcess.h"
#include "thread/Thread.h"
#include "util/Directory.h"
#include "util/Printer.h"
#include "util/TrustedDirectory.h"

NetProcess* NetProcess::theNetProcess = nullptr;

namespace {

// The signals a daemon may handle. They are blocked before any thread
// starts, so that every thread inherits the block and only the signal
// thread takes them; one that arrives during start-up waits for its handler.
const int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT};

const char* const kMainSignature = "int NetProcess::main(int, char**)";

}  // namespace

sigset_t NetProcess::handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHandledSignals) sigaddset(&set, sig);
    return set;
}

void NetProcess::blockHandledSignals() {
    const sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

NetProcess::NetProcess() : my_uid(getuid()), my_euid(geteuid()) { theNetProcess = this; }

NetProcess::~NetProcess() {
    if (theNetProcess == this) theNetProcess = nullptr;
}

void NetProcess::failStart(const char* what) {
    dprintfx(D_ALWAYS, "%s: %s\n", kMainSignature, what);
    endStart(1);
}

void NetProcess::endStart(int status) {
    // No thread of the daemon runs yet: what the configuration made (its
    // stanzas and the machines it put in the table) is freed on the way out.
    CvConfig::clear_configuration();
    Machine::clear_machine_table();
    std::exit(status);
}

int NetProcess::initialize(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
    if (argc > 0 && argv && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        set_dprintf_command(slash ? slash + 1 : argv[0]);
    }
    return 0;
}

void NetProcess::readConfiguration() {
    string path = CvConfig::config_file_path();
    ConfigErrors errors;
    if (!CvConfig::load_configuration(path, errors)) {
        if (path.length() == 0) failStart("No configuration file is named.");
        dprintfx(D_ALWAYS, "%s: Unable to read the configuration %s:\n%s", kMainSignature, path.data(),
                 errors.text().data());
        failStart("Start-up failed.");
    }
    // Connections read these without a lock, so they are taken once, before
    // any listener starts; a reconfiguration does not change them.
    if (CvConfig::this_cluster) load_security_settings(*CvConfig::this_cluster);
}

// A hard limit of "unlimited" cannot be the soft one: the kernel's ceiling
// (fs.nr_open) is tried then.
long NetProcess::raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur == limit.rlim_max) return static_cast<long>(limit.rlim_cur);
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        long ceiling = 0;
        if (FILE* f = fopen("/proc/sys/fs/nr_open", "r")) {
            if (fscanf(f, "%ld", &ceiling) != 1) ceiling = 0;
            fclose(f);
        }
        raised.rlim_cur = ceiling > 0 && static_cast<rlim_t>(ceiling) < limit.rlim_max ? static_cast<rlim_t>(ceiling)
                                                                                          : limit.rlim_cur;
        if (raised.rlim_cur == limit.rlim_cur || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            char buf[128];
            dprintfx(D_ALWAYS, "%s: The descriptor limit stays at %ld: %s\n", kMainSignature,
                     static_cast<long>(limit.rlim_cur), strerror_r(errno, buf, sizeof buf));
            return static_cast<long>(limit.rlim_cur);
        }
    }
    return static_cast<long>(raised.rlim_cur);
}

void NetProcess::openLog() {
    string name;
    form_logfilename(name);
    string flags = get_debugflags();
    long max_size = get_max_log_size();
    log_buffer_size_ = get_max_logbuffer_size();
    int truncate = get_trunc_on_open();
    Printer* printer = Printer::defPrinter();
    if (!printer) return;
    printer->setFlags(parseDebugFlags(flags.data()));
    if (name.length() == 0) return;
    if (const char* slash = std::strrchr(name.data(), '/'); slash && slash != name.data()) {
        // The log directory is checked as the communication directory is:
        // nobody else may be able to put a link or a FIFO at the log's path.
        const string dir(name.data(), static_cast<int>(slash - name.data()));
        make_directories(dir.data(), 0755);
        string reason;
        if (!trusted_directory(dir.data(), geteuid(), reason)) {
            dprintfx(D_ALWAYS, "%s: Unable to open the log %s: the log directory can be replaced by another user: %s\n",
                     kMainSignature, name.data(), reason.data());
            failStart("Start-up failed.");
        }
    }
    if (printer->openLog(name.data(), max_size, truncate != 0) != 0) {
        char buf[128];
        dprintfx(D_ALWAYS, "%s: Unable to open the log %s: %s\n", kMainSignature, name.data(),
                 strerror_r(errno, buf, sizeof buf));
        failStart("Start-up failed.");
    }
}

// A signal the daemon has no handler for gets its usual effect again, on the
// main thread at least.
void NetProcess::unblockUnhandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHandledSignals)
        if (!Thread::handles_signal(sig)) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int NetProcess::main(int argc, char** argv) {
    raiseDescriptorLimit();
    blockHandledSignals();
    readConfiguration();
    if (auto* p = dynamic_cast<CvNetProcess*>(this)) p->config_fresh_ = true;
    openLog();
    if (initialize(argc, argv) != 0) failStart("The command line could not be handled.");
    init_cm();
    init_resd();
    init_cm_recovery();
    CvNetProcess::lockConfigRead();
    config();
    set_sigs();
    unblockUnhandledSignals();
    startThreads();
    shutdown_event_.wait();  // gives the configuration hold up while it waits
    CvNetProcess::unlockConfig();
    return 0;
}

void NetProcess::shutdown() { shutdown_event_.post(0); }
