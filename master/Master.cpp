#include "Master.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CMnotifyCommand.h"
#include "FileSystemMonitor.h"
#include "FailoverProtocol.h"
#include "HeartbeatDatagram.h"
#include "ManagerFailover.h"
#include "ManagerNotices.h"
#include "config/CvCluster.h"
#include "process/CommandTable.h"
#include "fwork/RouteWords.h"
#include "config/MachineQueue.h"
#include "util/Printer.h"
#include "util/VersionLine.h"

std::atomic<Master*> Master::theMaster{nullptr};
int Master::background = 1;
int Master::quietmode = 0;

namespace {

CvCluster* cluster() { return CvConfig::this_cluster; }

constexpr int kDefaultStreamPort = 9616;
constexpr int kDefaultDgramPort = 9617;

}  // namespace

Master::Master(int kind)
    : CvNetProcess(kind), notice_queues_(makeNoticeQueues(*this)),
      notices_(std::make_unique<ManagerNoticeSet>(*notice_queues_)),
      cm_failover_(std::make_unique<ManagerFailover>(*this, central_manager_protocol())),
      resd_failover_(std::make_unique<ManagerFailover>(*this, resource_manager_protocol())),
      regmgr_failover_(std::make_unique<ManagerFailover>(*this, region_manager_protocol())),
      heartbeat_listener_(std::make_unique<HeartbeatListener>()) {
    theMaster = this;
}

ManagerFailover* Master::failover(daemon_index slot) {
    switch (slot) {
    case CM: return cm_failover_.get();
    case RESD: return resd_failover_.get();
    case REGMGR: return regmgr_failover_.get();
    default: return nullptr;
    }
}

Master::~Master() {
    theRestartTimer.stop();
    theScheddHostTimer.stop();
    {
        std::lock_guard<std::mutex> g(resd_queue_mtx_);
        if (resd_queue_) resd_queue_->shutdown();
    }
    heartbeat_listener_->stop();
    for (ManagerFailover* f : {cm_failover_.get(), resd_failover_.get(), regmgr_failover_.get()}) f->stopTimer();
    if (fs_timer) FileSystemIntervalTimer::destroy(fs_timer);
    FileSystemIntervalTimer::awaitRetired();
    if (cm_queue_) cm_queue_->shutdown();
    wakeUpListenSockets();
    waitForListenSockets();
    stopServices();
    for (DaemonProcess*& d : daemon_processes)
        if (d) {
            d->rel_ref(__PRETTY_FUNCTION__);
            d = nullptr;
        }
    delete listening_count;
    Master* self = this;
    theMaster.compare_exchange_strong(self, nullptr);
}

int Master::main(int argc, char** argv) {
    if (getuid() == 0 || geteuid() == 0) {
        if (asksForConfigurationCheck(argc, argv)) checkConfiguration(argc > 0 ? argv[0] : nullptr);
        NetProcess::main(argc, argv);
        return 0;
    }
    dprintfx(D_ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n", myName());
    std::fprintf(stderr, "%s owner must be root, and set-user-id bit set. Exiting.\n",
                 argc > 0 && argv[0] ? argv[0] : "Corv_master");
    std::exit(1);
}

void Master::usage() {
    const char* base = dprintf_command();
    std::fprintf(stderr, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", base && *base ? base : "Corv_master");
    std::exit(1);
}

int Master::initialize(int argc, char** argv) {
    const int rc = CvNetProcess::initialize(argc, argv);
    dprintfx(D_CM, "Entering Master::initialize\n");
    if (argc > 6) usage();
    drain_startd = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') usage();
        switch (a[1]) {
        case 'f': break;
        case 'n': ++NotFlag; break;
        case 't': ++TermLog; break;
        case 'd': drain_startd = 1; break;
        case 'q': quietmode = 1; break;
        case 'v': print_version_line(stdout, dprintf_command()); std::exit(0);
        case 'V': FullVersion = 1; break;
        case 'E': FullVersion = 2; break;
        case 'r': ++Master_Recycle; break;
        case 'c': checkConfiguration(argv[0]);
        case 'C':
            // The option takes the next word; without one it is a usage error.
            if (i + 1 >= argc) usage();
            core_dump_option = argv[++i];
            break;
        default: usage();
        }
    }
    CommandTable& table = processCommandTable();
    enterMasterCommands(table);
    dprintfx(D_CM, "Leaving Master::initialize\n");
    return rc;
}

int Master::netprocessStreamPort() { return cluster() ? cluster()->get_master_stream_port() : kDefaultStreamPort; }
int Master::netprocessDgramPort() { return cluster() ? cluster()->get_master_dgram_port() : kDefaultDgramPort; }
const char* Master::netprocessUnixPath() {
    if (unix_stream_path_.length() == 0) {
        unix_stream_path_ = commDirectory();
        unix_stream_path_ += "/Corv_master_stream";
    }
    return unix_stream_path_.data();
}

int Master::transactionOrigin() { return CV_XactMaster; }

string Master::logPath(const string& name) {
    if (std::strchr(name.data(), '/') || !cluster()) return name;
    string path = cluster()->get_log_directory();
    path += "/";
    path += name;
    return path;
}

void Master::form_logfilename(string& out) {
    out = cluster() ? logPath(cluster()->master_text(CvCluster::CK_MASTER_LOG)) : string();
}

string Master::get_debugflags() { return cluster() ? cluster()->get_debugflags() : string(); }
long Master::get_max_log_size() { return cluster() ? cluster()->get_max_log_size() : 0; }
long Master::get_max_logbuffer_size() { return cluster() ? cluster()->get_max_logbuffer_size() : 0; }
int Master::get_trunc_on_open() { return cluster() ? cluster()->get_trunc_on_open() : 0; }

void Master::recordCMnotify(const string& host) {
    std::lock_guard<std::mutex> g(notify_mtx_);
    ++cm_notify_count_;
    Last_known_CM = host;
}
