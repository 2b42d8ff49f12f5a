// The schedd's monitor programs: runs for the monitor runner, which starts
// them as their owners, and the log lines of their outcomes. The runner is
// started once, while the schedd is root; a schedd without it logs every
// run it cannot hand over.
#include "MonitorPrograms.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "JobQueue.h"
#include "MonitorWire.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

constexpr const char* kRunnerName = "Corv_schedd_monitor";

// The whole text must be a number in range: "90" gives 90, while "90s" stops at the s and falls
// back to the default, as "0" does. A number too big for a long comes back from strtol as its
// largest value, which the upper bound rejects.
int configured_timeout() {
    const char* text = getenv("CORV_MONITOR_TIMEOUT");
    if (!text || !*text) return MonitorPrograms::kDefaultTimeoutSeconds;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > 86400) {
        dprintfx(D_ALWAYS, "Corv_schedd: CORV_MONITOR_TIMEOUT %s is not a number of seconds from 1 to 86400; %d is used.\n",
                 peer_text(text).data(), MonitorPrograms::kDefaultTimeoutSeconds);
        return MonitorPrograms::kDefaultTimeoutSeconds;
    }
    return static_cast<int>(n);
}

// Takes a wait status, not an exit code: 256 reads as "ended with status 1", 9 as "ended by signal
// 9".
std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

}  // namespace

MonitorPrograms::MonitorPrograms() : timeout_(configured_timeout()), runner_(kRunnerName) {}

MonitorPrograms::~MonitorPrograms() {
    // The shutdown wakes the reader out of its blocking recv so that the join can return. The
    // descriptor is closed only after the join; closed earlier, its number could be reused while
    // the reader still receives on it.
    if (sock_ >= 0) shutdown(sock_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (sock_ >= 0) close(sock_);
}

bool MonitorPrograms::start(std::string& error) {
    const int sock = runner_.start(error);
    if (sock < 0) return false;
    sock_ = sock;
    runner_up_ = true;
    // The thread starts last: it uses sock_ without the lock, and it clears runner_up_ when it
    // ends, which a later store of true here would hide.
    reader_ = std::thread([this] { readOutcomes(); });
    dprintfx(D_ALWAYS, "Corv_schedd: monitor runner %d started; monitor programs time out after %d s.\n",
             static_cast<int>(runner_.pid()), timeout_);
    return true;
}

void MonitorPrograms::stepChanged(const QueuedJob& job, const JobMonitor& monitor, const std::string& step_id,
                                  const char* state, int code) {
    MonitorRun run;
    run.job = job.number;
    run.uid = job.owner_uid;
    run.user = job.owner;
    run.program = monitor.program;
    run.directory = job.initial_dir.empty() ? "/" : job.initial_dir;
    run.timeout_seconds = timeout_;
    run.args = {step_id, state, std::to_string(code)};
    if (!monitor.arg.empty()) run.environment.push_back("CORV_MONITOR_ARG=" + monitor.arg);
    // This text goes to the log, so it names job, step and state but leaves out monitor.arg.
    const std::string what = "the monitor program of job " + std::to_string(job.number) + " for step " + step_id +
                             " (" + state + ")";
    // Held from the id to the entry in pending_. The reader needs the same lock to look up an
    // outcome, so even a run answered at once finds its entry; without this its outcome would be
    // dropped as unknown.
    std::lock_guard<std::mutex> hold(mtx_);
    run.id = next_id_++;
    const std::string packet = run.encode();
    // MSG_NOSIGNAL turns a send to an ended runner into an error return instead of a SIGPIPE that
    // could end the schedd.
    if (sock_ < 0 || packet.size() > kMonitorPacketLimit ||
        send(sock_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
        dprintfx(D_ALWAYS, "Corv_schedd: %s did not run: the monitor runner is not running.\n", what.c_str());
        return;
    }
    // Entered only after a full send, so a run that was never handed over is not counted as
    // unanswered when the runner ends.
    pending_[run.id] = what;
}

// Runs on the reader thread until the socket ends or fails, matching each outcome by its id to the
// text stepChanged kept.
void MonitorPrograms::readOutcomes() {
    std::string buffer(kMonitorPacketLimit, '\0');
    for (;;) {
        // MSG_TRUNC makes recv return a packet's real length even when it is longer than the
        // buffer, so the check below can tell a cut packet and skip it.
        const ssize_t got = recv(sock_, buffer.data(), buffer.size(), MSG_TRUNC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        MonitorOutcome out;
        if (static_cast<size_t>(got) > buffer.size() || !out.decode(buffer.substr(0, static_cast<size_t>(got)))) continue;
        std::string what;
        {
            std::lock_guard<std::mutex> hold(mtx_);
            auto it = pending_.find(out.id);
            if (it == pending_.end()) continue;
            what = it->second;
            // Removed under the lock, so a second outcome with the same id is ignored; the logging
            // then runs without holding up stepChanged.
            pending_.erase(it);
        }
        if (out.kind == MonitorOutcome::KILLED)
            dprintfx(D_ALWAYS, "Corv_schedd: %s ran over its time-out of %d s; it was killed.\n", what.c_str(), timeout_);
        else if (out.kind == MonitorOutcome::NOT_STARTED)
            dprintfx(D_ALWAYS, "Corv_schedd: %s did not run: %s.\n", what.c_str(), peer_text(out.reason.c_str()).data());
        else
            dprintfx(D_ALWAYS, "Corv_schedd: %s %s.\n", what.c_str(), how_it_ended(out.status).c_str());
    }
    runner_up_ = false;
    std::lock_guard<std::mutex> hold(mtx_);
    // What is left was sent but never answered; the log gives only the number of these runs.
    if (!pending_.empty())
        dprintfx(D_ALWAYS, "Corv_schedd: the monitor runner ended; %d monitor programs were not answered.\n",
                 static_cast<int>(pending_.size()));
}
