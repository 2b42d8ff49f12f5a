// JobNew throughput into a running Corv_negotiator: 8 peer-kit schedds on
// this machine send new jobs (one step each, one job per transaction, as
// our schedd does) over TCP with MUNGE, while the daemon already holds
// 1,000, 10,000 or 100,000 idle steps. Two figures per size:
//  - acknowledged: jobs answered 1 per second (reading, checking, handing
//    over to the negotiator thread);
//  - merged: jobs per second until the last of them is in the job tree
//    (the negotiator thread's merge and filing included).
// Needs CORV_MUNGE_SOCKET (scripts/munge-test-env.sh); skipped without it.
#include <benchmark/benchmark.h>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerKit.h"
#include "config/ConfigKeywords.h"
#include "config/CvMachine.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "support/Sockets.h"
#include "util/Printer.h"

namespace {

// Each iteration sends 8 * 250 = 2,000 jobs, so the daemon's queue is 2,000 steps longer after
// each size.
constexpr int kSchedds = 8;
constexpr int kJobsPerSchedd = 250;

// Relies on the path the compiler was given for this source: everything before its last "/bench/"
// is the source root, where etc/ is read from.
std::string sourceDir() {
    const std::string source = __FILE__;
    return source.substr(0, source.rfind("/bench/"));
}

// The running binary's path cut at its last "/bench/", which gives the build root holding cm/.
// readlink adds no terminating zero, so the buffer is zeroed and one byte held back.
std::string buildDir() {
    char self[PATH_MAX] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "";
    const std::string exe = self;
    return exe.substr(0, exe.rfind("/bench/"));
}

// A job of `steps` steps from this machine's schedd.
PeerElement job(long number, int steps) {
    // One "#@ queue" line per step makes the parser produce a job of that many steps.
    std::string text;
    for (int i = 0; i < steps; ++i) text += "#@ queue\n";
    Vector<string> errors;
    Job* j = cv_parse_string(text.c_str(), errors);
    const std::string host = official_hostname().data();
    // Job 12 of host h becomes "h.12" and its steps "h.12." plus the step number. merged() builds
    // the same job id to find it in the log, so the two must stay alike.
    const std::string id = host + "." + std::to_string(number);
    j->id(string(id.c_str()));
    j->number(static_cast<int>(number));
    j->scheddHost(string(host.c_str()));
    j->submitHost(string(host.c_str()));
    j->queued(1700000000 + number);   // submitted one after the other
    j->credential().setFromUid(geteuid());
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link))
        s->id(string((id + "." + std::to_string(s->number())).c_str()));
    return peer_element(j);
}

// Runs a negotiator as a child process in its own temporary directory and plays the schedd towards
// it. The daemon's progress is read only from its log, so start-up and merging are recognised by
// the wording of log lines.
class Daemon {
public:
    Daemon() {
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        // Each early return leaves ok false, which the benchmark turns into a skip.
        if (!munge || !*munge) return;
        char pattern[] = "/tmp/jobnewbenchXXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        // The listener comes first because its port goes into the configuration, and the replies
        // are set before the fork so that they are ready when the daemon asks.
        schedd_port = schedd.listenTcp(0, "0.0.0.0");
        schedd.onCode(SendAllJobsCmd, PeerReply::withRecords({{peer_int(0)}}));
        schedd.onCode(EnableNegotiatorQueue, PeerReply::acknowledge(1));
        schedd.onCode(SendAllReservationsCmd, PeerReply::withRecords({{peer_int(0)}}));
        writeConfiguration(munge);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlives the benchmark
            setenv("CORV_CONFIG", (dir + "/Corv_config").c_str(), 1);
            const std::string program = buildDir() + "/cm/Corv_negotiator";
            execl(program.c_str(), "Corv_negotiator", static_cast<char*>(nullptr));
            // Reached only if the exec fails. The child leaves without running the benchmark's
            // exit handlers, and the parent notices when its wait for the log line runs out.
            _exit(127);
        }
        ok = pid > 0 && waitForLog("CORV_NEGOTIATOR STARTING UP");
        if (ok) {
            // Announces this host as a schedd, and waits for the log to confirm it before any job
            // is sent.
            auto* m = new CvMachine;
            m->init(official_hostname());
            schedd.send(cm(), ScheddInfoCmd, {peer_element(m)}, false);
            ok = waitForLog(" is up");
        }
    }
    ~Daemon() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    PeerAddress cm() const { return PeerAddress::tcp("127.0.0.1", cm_port); }

    // Sends jobs of `steps` steps until `count` steps more are queued.
    void fill(long count, int steps) {
        PeerKit kit(CV_XactSchedd, 30000);
        // Counts in whole jobs, so a count that is no multiple of steps is overshot: 250 with
        // steps of 100 queues 300.
        for (long sent = 0; sent < count; sent += steps) kit.send(cm(), JobNewCmd, {job(next_job++, steps), peer_int(0)});
    }
    // Waits until job `number` is in the daemon's job tree: sent again, it
    // is dropped as a duplicate, which is only logged once the first copy
    // was merged.
    bool merged(long number) {
        PeerKit kit(CV_XactSchedd, 30000);
        const std::string line = "Deleting duplicate job " + std::string(official_hostname().data()) + "." +
                                 std::to_string(number) + " and its job steps";
        // At least 20 ms between tries gives up after two minutes or more, and makes the merge
        // time coarse by about that step.
        for (int i = 0; i < 6000; ++i) {
            kit.send(cm(), JobNewCmd, {job(number, 1), peer_int(0)});
            if (logContains(line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool ok = false;
    long next_job = 1;

private:
    void writeConfiguration(const char* munge) {
        std::ifstream in(sourceDir() + "/etc/Corv_config");
        std::ostringstream text;
        std::string line;
        while (std::getline(in, line)) {
            // Directories, ports and debug flags are dropped from the shipped configuration and
            // written anew below, so the daemon stays within its own directory and on free ports.
            if (line.find("_DIRECTORY") != std::string::npos || line.find("_PORT") != std::string::npos) continue;
            if (line.rfind("DEBUGFLAGS", 0) == 0) continue;
            text << line << "\n";
        }
        // LOG_DIRECTORY must be dir itself, since logContains() opens NegotiatorLog there.
        for (const char* key : {"LOG_DIRECTORY", "SPOOL_DIRECTORY", "EXECUTE_DIRECTORY", "COMM_DIRECTORY"})
            text << key << " = " << dir << "\n";
        const passwd* pw = getpwuid(geteuid());
        text << "CM_STREAM_PORT = " << cm_port << "\nCM_COLLECTOR_STREAM_PORT = " << freePort()
             << "\nMASTER_STREAM_PORT = " << freePort() << "\nSCHEDD_STREAM_PORT = " << schedd_port
             << "\nSTARTD_STREAM_PORT = " << freePort() << "\nMUNGE_SOCKET = " << munge
             << "\nDAEMON_USER = " << (pw ? pw->pw_name : "") << "\nDEBUGFLAGS =\n";
        std::ofstream(dir + "/Corv_config") << text.str();
        std::ifstream admin(sourceDir() + "/etc/Corv_admin");
        std::ofstream(dir + "/Corv_admin") << admin.rdbuf();
    }
    // Reads the log on from where the last look ended.
    bool logContains(const std::string& fragment) {
        std::ifstream in(dir + "/NegotiatorLog", std::ios::ate);
        // a log that reached its size starts anew
        if (static_cast<size_t>(in.tellg()) < log_seen) log_seen = 0;
        in.seekg(static_cast<std::streamoff>(log_seen));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string text = tail + chunk;
        const bool found = text.find(fragment) != std::string::npos;
        log_seen += chunk.size();
        // The last 512 characters are searched again next time, so that a line caught half written
        // is still found whole. They are not counted in log_seen, which advances by the new chunk
        // alone.
        tail = text.size() > 512 ? text.substr(text.size() - 512) : text;
        return found;
    }
    bool waitForLog(const std::string& fragment) {
        // 3,000 looks 10 ms apart: about 30 seconds before giving up.
        for (int i = 0; i < 3000; ++i) {
            if (logContains(fragment)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string dir;
    PeerKit schedd{CV_XactSchedd};
    int cm_port = freePort(), schedd_port = 0;
    pid_t pid = -1;
    size_t log_seen = 0;
    std::string tail;
};

// Started on first use and shared by all sizes, so the queue built for one size carries over to
// the next.
Daemon& daemon() {
    static Daemon* d = [] {
        Printer::disablePrint();
        return new Daemon;
    }();
    return *d;
}

void BM_JobNewThroughput(benchmark::State& state) {
    Daemon& d = daemon();
    if (!d.ok) {
        state.SkipWithError("no daemon: CORV_MUNGE_SOCKET unset or the daemon did not start");
        return;
    }
    // Steps sent so far, across sizes. The first size fills 1,000 and measures 2,000 more, so the
    // second fills 10,000 - 3,000 = 7,000 and the third 100,000 - 12,000 = 88,000, all multiples
    // of the 100 steps per job.
    static long queued = 0;
    const long wanted = state.range(0);
    if (queued < wanted) {
        d.fill(wanted - queued, 100);
        queued = wanted;
    }
    // The backlog must be merged before the clock starts, or its merging would be charged to the
    // measured jobs.
    if (!d.merged(d.next_job - 1)) {
        state.SkipWithError("the filling jobs were not merged");
        return;
    }
    for (auto _ : state) {
        const long first = d.next_job;
        // Reserves the whole number range up front. Thread s takes first + s * 250 onwards, so
        // thread 7 ends at first + 1999 and no two threads share a number, which would be dropped
        // as a duplicate.
        d.next_job += kSchedds * kJobsPerSchedd;
        std::atomic<int> acked{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> schedds;
        for (int s = 0; s < kSchedds; ++s)
            schedds.emplace_back([&, s] {
                PeerKit kit(CV_XactSchedd, 30000);
                for (int j = 0; j < kJobsPerSchedd; ++j) {
                    const long number = first + s * kJobsPerSchedd + j;
                    if (kit.send(d.cm(), JobNewCmd, {job(number, 1), peer_int(0)}).ack() == 1) ++acked;
                }
            });
        for (std::thread& t : schedds) t.join();
        const double ack_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        d.merged(d.next_job - 1);
        // Taken from the same start as ack_seconds, so it includes the sending. This is the time
        // the benchmark reports.
        const double merge_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(merge_seconds);
        state.counters["acknowledged_jobs_per_s"] = acked / ack_seconds;
        state.counters["merged_jobs_per_s"] = (kSchedds * kJobsPerSchedd) / merge_seconds;
        queued += kSchedds * kJobsPerSchedd;
    }
}
// Sizes must ascend, as the shared daemon's queue only grows. One iteration each keeps the backlog
// near the stated size.
BENCHMARK(BM_JobNewThroughput)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
