#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Master.h"
#include "StartupHandshake.h"
#include "config/CvCluster.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "util/VersionLine.h"

namespace {

// The flag word of the printer of severe messages: a category no message is
// logged under, so that it writes only the messages that are always written.
constexpr uint64_t kSevereMessagesOnly = 0x80000000;

// Made once and never freed: a thread that took it as the default printer
// may still write through it after the log stands alone again.
Printer* severe_printer = nullptr;
Printer* log_printer = nullptr;

struct ProbedPort {
    const char* service;
    int port;
};

// Standard input and output are the launcher's no more.
void detachStandardStreams() {
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
        return;
    }
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    close(null_fd);
}

}  // namespace

// A port is in use when a listening socket cannot be bound to it.
bool Master::daemon_running(int port) {
    if (port <= 0) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// The messages of the start-up verification are severe: they reach the
// launcher through the printer of severe messages, and the log behind it.
void Master::give_startup_errors(const char* service, int port) {
    static bool first = true;
    if (first) {
        dprintfx(D_ALWAYS,
                 "Corvane daemons are already running on this machine or the ports they require are already in "
                 "use.\n");
        dprintfx(D_ALWAYS,
                 "The following daemons must be killed, or the corresponding ports made available, before "
                 "startup can continue:\n");
        first = false;
    }
    if (std::strcmp(service, "final") == 0) {
        dprintfx(D_ALWAYS, "Corvane not started.\n");
        exit(1);
    }
    dprintfx(D_ALWAYS, "\t%s, port %d\n", service, port);
}

void Master::printSevereMessagesToStandardError() {
    if (reconfig_count || Master_Recycle || severe_printer) return;
    Printer* log = Printer::defPrinter();
    if (!log) return;
    severe_printer = new Printer(new PrinterToStderr, kSevereMessagesOnly);
    severe_printer->setBehind(log);
    log_printer = Printer::setDefPrinter(severe_printer);
}

// Once standard error is the launcher's no more.
void Master::printToTheLogOnly() {
    if (severe_printer && Printer::defPrinter() == severe_printer) Printer::setDefPrinter(log_printer);
}

// The checks of a normal start, on the terminal, before any listener or
// daemon exists; the launching command learns their outcome.
void Master::write_to_stderr() {
    // A fault found while the parameters were read has started the shutdown,
    // which reports the failure to the launcher.
    shutting_down_lock.pr();
    const bool stopping = shutting_down != SHUTDOWN_NOT_ACTIVE;
    shutting_down_lock.v();
    if (stopping) return;
    if (reconfig_count || Master_Recycle || NotFlag) {
        // The launcher is released here too: it must not wait for a check
        // that does not run.
        if (reconfig_count == 0) {
            startup_handshake::release();
            detachStandardStreams();
        }
        return;
    }
    CvCluster* c = CvConfig::this_cluster;
    const Vector<string>& cms = c->get_central_manager_list();
    if (cms.size() == 0 || cms[0].length() == 0) {
        // Whoever started the master reads why it stops, not only the log.
        dprintfx(D_ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        fatal("");
        return;
    }
    if (FullVersion) versionListing();
    std::string scheduler_version, resmgr_version;
    if (installedVersionsDiffer(scheduler_version_file, resmgr_version_file, scheduler_version, resmgr_version)) {
        string versions;
        versions.sprintf(
            "Corvane cannot start because different versions of the scheduler and resource manager are "
            "installed on this machine:\n\tScheduler version = %s\tResource manager version = %s\n",
            scheduler_version.c_str(), resmgr_version.c_str());
        fatal(versions.data());
        return;
    }
    std::vector<int> run;
    if (validateRunnableDaemons(run) < 0) {
        fatal("Corvane will be terminated.\n");
        return;
    }
    const ProbedPort ports[] = {
        {"Corv_startd", c->get_startd_stream_port()},
        {"Corv_negotiator", c->get_cm_stream_port()},
        {"Corv_negotiator_collector", c->get_cm_collector_stream_port()},
        {"Corv_schedd", c->get_schedd_stream_port()},
        {"Corv_schedd_status", c->master_int(CvCluster::CK_SCHEDD_STATUS_PORT)},
        {"Corv_master", c->get_master_stream_port()},
    };
    StartupError = 0;
    for (const ProbedPort& p : ports)
        if (daemon_running(p.port)) {
            StartupError = 1;
            give_startup_errors(p.service, p.port);
        }
    if (StartupError) give_startup_errors("final", 0);
    // Checked before the launcher is released, so that it learns of it.
    if (!c->master_int(CvCluster::CK_START_DAEMONS)) {
        dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
    if (!quietmode) {
        print_version_line(stdout, "Corv_master");
        std::printf("CentralManager = %s\n", cms[0].data());
        std::fflush(stdout);
    }
    startup_handshake::release();
    detachStandardStreams();
}
