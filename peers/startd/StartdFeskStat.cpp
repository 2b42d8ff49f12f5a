#include "StartdFeskStat.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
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
#include "ProcessStat.h"
#include "RunningStep.h"
#include "Startd.h"

namespace {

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
        const std::optional<ProcessStat> process = read_process_stat(e->d_name);
        if (!process || process->group != group) continue;
        own += process->utime + process->stime;
        children += process->cutime + process->cstime;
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
