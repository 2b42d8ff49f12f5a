// A stand-in for the resource manager and the region manager daemons, which
// this repository does not have: the master starts it by the configured
// program keyword (RESOURCE_MGR or REGION_MGR) as Corv_resource_mgr or
// Corv_region_mgr. Like those daemons it tells its master that it is up:
// the empty notice RESDnotify (193) or RegMgrNotify (189) to the master's
// stream port on this machine. Its log (the kind's log keyword) gets the
// line "PID started", "notice sent" once the master took the notice, and
// "PID ended" when SIGTERM ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "config/ConfigReader.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/AllCommands.h"
#include "PeerKit.h"

namespace {

std::string logFile(const CvCluster& c, bool region) {
    const std::string name = c.master_text(region ? CvCluster::CK_REGION_MGR_LOG : CvCluster::CK_RESOURCE_MGR_LOG).data();
    if (name.find('/') != std::string::npos) return name;
    return std::string(c.get_log_directory().data()) + "/" + name;
}

void logLine(const std::string& path, const std::string& line) { std::ofstream(path, std::ios::app) << line << "\n"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("%s stand-in\n", argv[0]);
        return 0;
    }
    const bool region = std::strstr(argv[0], "region") != nullptr;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    const char* config = std::getenv("CORV_CONFIG");
    ConfigErrors errors;
    if (!config || CvConfig::read_config(config, errors) != 1 || !CvConfig::this_cluster) return 1;
    const CvCluster& c = *CvConfig::this_cluster;
    const std::string log = logFile(c, region);
    const std::string pid = std::to_string(getpid());
    logLine(log, pid + " started");
    {
        PeerKit kit(CV_XactMaster);
        const std::string munge = c.get_munge_socket().data();
        if (!munge.empty()) kit.settings().munge_socket = munge.c_str();
        PeerAddress master = PeerAddress::tcp("127.0.0.1", c.get_master_stream_port());
        master.receiver_kind = CV_XactMaster;
        const PeerSendResult sent = kit.send(master, region ? RegMgrNotifyCmd : RESDnotifyCmd, {}, false);
        logLine(log, sent.sent ? "notice sent" : "notice not sent: " + sent.error);
    }
    int sig = 0;
    sigwait(&term, &sig);
    logLine(log, pid + " ended");
    Machine::clear_machine_table();
    return 0;
}
