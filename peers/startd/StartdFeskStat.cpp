#include "StartdFeskStat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "util/PeerText.h"
#include "util/Printer.h"
#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvQueryFeskStat.h"
#include "job/FeskStat.h"
#include "job/QueryParms.h"
#include "EmulatedMachines.h"
#include "RunningStep.h"
#include "Startd.h"

namespace {

// The CPU ticks of /proc/PID/stat when the process is in `group`.
struct ProcessTicks {
    long own = 0;       // utime + stime
    long children = 0;  // cutime + cstime
};

bool ticks_in_group(const std::string& pid, pid_t group, ProcessTicks& ticks) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name may hold blanks and parentheses: the fields follow
    // the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, skip = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> state >> ppid >> pgrp;
    if (!fields || pgrp != group) return false;
    for (int i = 0; i < 8; ++i) fields >> skip;  // session .. cmajflt
    fields >> utime >> stime >> cutime >> cstime;
    if (!fields) return false;
    ticks.own = utime + stime;
    ticks.children = cutime + cstime;
    return true;
}

// The kilobytes of the /proc/PID/status lines named.
void add_memory(const std::string& pid, FeskStat& into) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const long kb = std::atol(line.c_str() + colon + 1);
        if (key == "VmRSS")
            into.real_memory_snapshot += static_cast<int>(kb);
        else if (key == "VmHWM")
            into.real_memory_high_water += kb;
        else if (key == "VmSize")
            into.virtual_memory_snapshot += kb;
        else if (key == "VmPeak")
            into.virtual_memory_high_water += kb;
        else if (key == "HugetlbPages")
            into.large_page_memory_snapshot += static_cast<int>(kb);
    }
}

bool enforced() { return CvConfig::this_cluster && CvConfig::this_cluster->get_fesk(); }

}  // namespace

void measure_process_group(pid_t group, FeskStat& into) {
    const long tick = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    long own = 0, children = 0;
    DIR* proc = opendir("/proc");
    for (dirent* e = proc ? readdir(proc) : nullptr; e; e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        ProcessTicks ticks;
        if (!ticks_in_group(e->d_name, group, ticks)) continue;
        own += ticks.own;
        children += ticks.children;
        add_memory(e->d_name, into);
    }
    if (proc) closedir(proc);
    into.cpu_snapshot = static_cast<int>(own / tick);
    into.cpu_total = (own + children) / tick;
}

int Startd::feskStat(const std::string& step_id, const std::string& machine, FeskStat& into) {
    if (!enforced()) return FESK_NOT_ENFORCED;
    if (emulation_) return emulation_->runs(step_id, machine) ? 0 : FESK_STEP_NOT_RUNNING;
    pid_t group = 0;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        auto it = steps_.find(step_id);
        if (it != steps_.end() && it->second->ended_line == false) group = it->second->step_pid;
    }
    if (group <= 0) return FESK_STEP_NOT_RUNNING;
    measure_process_group(group, into);
    return 0;
}

void FeskStatTransaction::do_command() {
    QueryParms parms(CMD_FROM_USER);
    stream->decode();
    Element* into = &parms;
    if (!Element::route_decode(*stream, into)) {
        dprintfx(D_ALWAYS, "Corv_startd: a malformed resource-use request, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    if (!noteResult(finish_request())) return;
    const std::string step_id = parms.step_list.size() > 0 ? parms.step_list[0].data() : "";
    const std::string machine = Startd::theStartd->orderedMachine(stream->get_fd());
    FeskStat* stat = new FeskStat;
    stat->get_ref(__PRETTY_FUNCTION__);
    const int code = Startd::theStartd->feskStat(step_id, machine, *stat);
    stream->encode();
    Element* end = Element::allocate_int(code);
    const bool sent =
        (code != 0 || stream->route(static_cast<Element&>(*stat))) && stream->route(*end) && stream->endofrecord(TRUE);
    discard_new_element(end);
    stat->rel_ref(__PRETTY_FUNCTION__);
    noteResult(sent);
    dprintfx(D_ALWAYS, "Corv_startd: resource use of step %s: answer %d.\n", peer_text(step_id.c_str()).data(), code);
}
