// Suspending and continuing a running step (the schedd's suspend and
// continue orders): the step's process group is stopped with SIGSTOP, and
// the answer waits until every process of the group is seen stopped, so a
// schedd that hears "suspended" may give the step's processors away.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "EmulatedMachines.h"
#include "ProcessStat.h"
#include "RunningStep.h"
#include "Startd.h"
#include "StarterLauncher.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

// How long a suspension may take to be seen before the order is answered
// "not stopped yet"; the schedd then asks again.
constexpr auto kStopBound = std::chrono::seconds(5);
// A process forked while the group was being stopped is missed by the
// first signal: the group gets it again at this pace until all stopped.
constexpr auto kStopAgain = std::chrono::milliseconds(100);

}  // namespace

bool group_stopped(pid_t group) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool stopped = true;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::optional<ProcessStat> process = read_process_stat(entry->d_name);
        if (!process || process->group != group) continue;
        // T stopped, t stopped under a tracer, Z and X on their way out.
        if (std::strchr("TtZX", process->state) == nullptr) {
            stopped = false;
            break;
        }
    }
    closedir(proc);
    return stopped;
}

int Startd::suspendStep(const std::string& step_id, const std::string& machine) {
    if (emulation_) return emulation_->suspendStep(step_id, machine) ? SUSPEND_DONE : SUSPEND_NOT_HERE;
    pid_t group = 0;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        auto it = steps_.find(step_id);
        if (it == steps_.end() || it->second->step_pid <= 0 || it->second->ended_line) return SUSPEND_NOT_HERE;
        group = it->second->step_pid;
        it->second->suspended = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    auto next_signal = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_signal) {
            // Refused once the group's leader is gone: the step is ending.
            if (!launcher_->signalStep(group, SIGSTOP)) {
                dprintfx(D_ALWAYS, "Corv_startd: step %s cannot be suspended: its process group %d is gone.\n",
                         peer_text(step_id.c_str()).data(), group);
                return SUSPEND_NOT_HERE;
            }
            next_signal = now + kStopAgain;
        }
        if (group_stopped(group)) break;
        if (now >= deadline) {
            dprintfx(D_ALWAYS, "Corv_startd: step %s: not every process of group %d stopped within %d s.\n",
                     peer_text(step_id.c_str()).data(), group, static_cast<int>(kStopBound.count()));
            return SUSPEND_NOT_YET;
        }
        usleep(5000);
    }
    dprintfx(D_ALWAYS, "Corv_startd: step %s is suspended: every process of group %d stopped.\n",
             peer_text(step_id.c_str()).data(), group);
    return SUSPEND_DONE;
}

bool Startd::continueStep(const std::string& step_id, const std::string& machine) {
    if (emulation_) return emulation_->continueStep(step_id, machine);
    pid_t group = 0;
    bool was_suspended = false;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        auto it = steps_.find(step_id);
        if (it == steps_.end()) return false;
        group = it->second->step_pid;
        was_suspended = it->second->suspended;
        it->second->suspended = false;
    }
    if (!was_suspended) {
        dprintfx(D_ALWAYS, "Corv_startd: step %s is not suspended; the continue order changes nothing.\n",
                 peer_text(step_id.c_str()).data());
        return true;
    }
    if (group > 0) launcher_->signalStep(group, SIGCONT);
    dprintfx(D_ALWAYS, "Corv_startd: step %s continues.\n", peer_text(step_id.c_str()).data());
    return true;
}
