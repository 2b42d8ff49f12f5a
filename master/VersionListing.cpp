#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "DaemonProcess.h"
#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "thread/Event.h"
#include "thread/Process.h"
#include "util/FileDesc.h"
#include "util/Printer.h"
#include "util/VersionLine.h"

const char* Master::scheduler_version_file = "/opt/veltrixcv/Corv/scheduler/vrmfFile";
const char* Master::resmgr_version_file = "/opt/veltrixcv/Corv/resmgr/vrmfFile";
const char* Master::resmgr_full_bin = "/opt/veltrixcv/Corv/resmgr/full/bin";

namespace {

constexpr size_t kMaxVersionLine = 8191;

const char* const kCommands[] = {
    "cvacctmrg", "cvacctval", "cvbind",      "cvcancel",      "cvcheckpriv", "cvchres",  "cvclass",  "cvclusterauth",
    "cvconfig",  "cvctl",     "cvfavorjob",  "cvfavoruser",   "cvfs",        "cvhold",   "cvmkres",  "cvmodify",
    "cvmovejob", "cvmovespool", "cvpreempt", "cvprio",        "cvq",         "cvqres",   "cvrmres",  "cvrunscheduler",
    "cvspawn",   "cvspawn.stdio", "cvstatus", "cvsubmit",     "cvsummary",   "cvuserproxy",
};

const char* const kResmgrCommands[] = {
    "cvracctmrg", "cvrclusterauth", "cvrconfig", "cvrctl", "cvrmovespool", "cvrq", "cvrstatus",
};

// The first line of `path` (without its newline), at most 8191 characters;
// false when the file cannot be read or its first line is empty.
bool firstLine(const char* path, std::string& line) {
    std::ifstream in(path);
    if (!in || !std::getline(in, line)) return false;
    if (line.size() > kMaxVersionLine) line.resize(kMaxVersionLine);
    return !line.empty();
}

string inDirectory(const string& dir, const char* name) {
    string path = dir;
    path += "/";
    path += name;
    return path;
}

}  // namespace

bool Master::installedVersionsDiffer(const char* scheduler_file, const char* resmgr_file, std::string& scheduler,
                                     std::string& resmgr) {
    if (!firstLine(scheduler_file, scheduler) || !firstLine(resmgr_file, resmgr)) return false;
    return scheduler != resmgr;
}

// Started by argument vector as root, its output on the master's standard
// output; its exit status is not looked at. The configuration's path is the
// one thing of the master's environment it gets, so that a daemon can read
// its configuration before it answers.
void Master::runVersionOf(const string& program) {
    if (program.length() == 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<std::string> env_text = DaemonProcess::childEnvironment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.data()), const_cast<char*>("-v"), nullptr};
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    FileDesc in(null_fd);
    FileDesc out(dup(1));
    FileDesc err(dup(2));
    FileDesc* fds[3] = {&in, &out, &err};
    ProcessArgs args;
    Event done;
    args._sync_event = &done;
    args._descriptor_count = 3;
    args._descriptor_array = fds;
    args._command = program.data();
    args._arg_array = argv;
    args._env_array = envp.data();
    Process p(&args);
    if (p.spawn() >= 0) done.wait();
}

// -V lists the master, its daemons and the installed commands; -E the
// master, its daemons and the resource manager's commands.
void Master::versionListing() {
    CvCluster* c = CvConfig::this_cluster;
    std::printf("***********************************************\n");
    std::printf("%s\n", official_hostname().data());
    print_version_line(stdout, "Corv_master");
    // The master runs as root here; the programs are started as root.
    if (c->get_bin().length() > 0) runVersionOf(inDirectory(c->get_bin(), "Corv_region_mgr"));
    for (CvCluster::Keyword k : {CvCluster::CK_RESOURCE_MGR, CvCluster::CK_SCHEDD, CvCluster::CK_STARTD,
                                 CvCluster::CK_STARTER, CvCluster::CK_KBDD})
        runVersionOf(c->master_text(k));
    if (FullVersion == 1) {
        runVersionOf(c->master_text(CvCluster::CK_NEGOTIATOR));
        CorvBin = c->get_bin();
        if (CorvBin.length() == 0) {
            std::fflush(stdout);
            dprintfx(D_ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
            exit(1);
        }
        for (const char* command : kCommands) runVersionOf(inDirectory(CorvBin, command));
        std::fflush(stdout);
        exit(0);
    }
    CorvResmgrBin = resmgr_full_bin;
    struct stat st;
    if (stat(CorvResmgrBin.data(), &st) != 0) {
        std::fflush(stdout);
        dprintfx(D_ALWAYS, "%s does not exist; version option cannot complete.\n", CorvResmgrBin.data());
        exit(1);
    }
    for (const char* command : kResmgrCommands) runVersionOf(inDirectory(CorvResmgrBin, command));
    std::fflush(stdout);
    exit(0);
}
