// A wide job through a running Corv_schedd: one job of 100 or 1,000 steps,
// every step ordered started (as the central manager orders it) and then
// ended by its startd's report (as our startd sends it), until the schedd
// moved the job to its history. The central manager and the startd are
// peer kits on the schedd's Unix sockets. The figure is the time from the
// first step end sent until the job is in the history, per step end; it
// should not grow with the job's width.
//
// BM_VerificationRead: what one verification pass reads from a queue that
// holds a 1,000-step job of which one step still runs: every step row
// (JobQueue::steps, the read the pass once made) or the starting and
// running ones (JobQueue::activeSteps, the read it makes).
//
// BM_WideStartRecords: the schedd's own work for the start orders of one
// step on 32 or 256 machines, each order naming all of the step's
// machines: the record of every machine's order written on a memory
// stream, either from a copy of the order routed for each machine (what
// each machine's order once did) or from the step's order encoded once
// and shared (EncodedStarterOrder, what the orders do).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "EncodedStarterOrder.h"
#include "JobQueue.h"
#include "PeerKit.h"
#include "StarterOrder.h"
#include "config/ClusterSecurity.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/TransactionHeader.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/SubmitCall.h"
#include "sdo/CvStream.h"
#include "security/DaemonSocket.h"
#include "support/RawXdr.h"
#include "support/Sockets.h"
#include "util/FileDesc.h"
#include "util/Printer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string buildDir() {
    char self[PATH_MAX] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "";
    const std::string exe = self;
    return exe.substr(0, exe.rfind("/bench/"));
}

// A relative file name was given from the build directory.
std::string sourceDir() {
    std::string source = __FILE__;
    if (source[0] != '/') source = buildDir() + "/" + source;
    return source.substr(0, source.rfind("/bench/"));
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Schedd {
public:
    Schedd() {
        char pattern[] = "/tmp/scheddwidebenchXXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        writeConfiguration();
        setenv("CORV_CONFIG", (dir + "/Corv_config").c_str(), 1);
        ConfigErrors errors;
        if (!CvConfig::read_config((dir + "/Corv_config").c_str(), errors)) return;
        load_security_settings(*CvConfig::this_cluster);
        cm.listenUnix(dir + "/Corv_negotiator_stream");
        for (unsigned int code : {JobNewCmd, JobStartedCmd, JobCompletedCmd})
            cm.onCode(code, PeerReply::acknowledge(1));
        startd.listenUnix(dir + "/Corv_startd_stream");
        startd.onCode(InitiateJobCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
        startd.onCode(VerifyJobCmd, PeerReply::acknowledge(1));
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlives the benchmark
            const std::string program = buildDir() + "/peers/schedd/Corv_schedd";
            execl(program.c_str(), "Corv_schedd", "-f", "-c", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ok = pid > 0 && waitForLog("Corv_schedd: started, 2 listeners open.");
    }
    ~Schedd() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    // Submits a job of `steps` steps; answers its number, 0 on failure.
    int submit(int steps) {
        const std::string path = dir + "/wide.cmd";
        std::ofstream file(path);
        file << "#!/bin/sh\n#@ executable = /bin/true\n#@ initialdir = " << dir << "\n";
        for (int i = 0; i < steps; ++i) file << "#@ queue\n";
        file.close();
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        CvError* err = nullptr;
        const int rc = cv_submit_xtnd(path.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        const int number = rc == 0 && job ? job->number() : 0;
        if (job) job->rel_ref(__PRETTY_FUNCTION__);
        delete jm;
        delete err;
        return number;
    }
    static std::string stepId(int job, int step) {
        return std::string(official_hostname().data()) + "." + std::to_string(job) + "." + std::to_string(step);
    }
    bool startOrder(const std::string& id) {
        return ack(JobStartCmd, [&](CvStream& s) {
                   auto* step = new JobStep;
                   step->id(string(id.c_str()));
                   step->dispatchTime(1000);
                   auto* node = new Node;
                   node->addMachine(official_hostname());
                   step->addNode(node);
                   string text(id.c_str());
                   s.set_route_flag(0x32000000u | JobStartCmd);
                   const bool sent = s.route(text) && s.route(static_cast<Element&>(*step));
                   discard_new_element(step);
                   return sent;
               }) == 1;
    }
    // A connection the schedd closes at once (too many from this peer are
    // still being served) is made again, as a startd sends the end again.
    bool stepEnd(const std::string& id) {
        for (int attempt = 0; attempt < 60000; ++attempt) {
            const int answer = ack(JobStatusCmd, [&](CvStream& s) {
                string text(id.c_str()), machine(official_hostname()), line("exited 0");
                return s.route(text) && s.route(machine) && s.route(line);
            });
            if (answer == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool waitForLog(const std::string& fragment) {
        for (int i = 0; i < 120000; ++i) {
            if (readAll(dir + "/ScheddLog").find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    bool ok = false;
    std::string dir;

private:
    template <typename Payload>
    int ack(unsigned int code, Payload payload) {
        SecuritySettings settings;
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
        if (fd < 0) return -1;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        s.set_timeout(60000);
        TransactionHeader header;
        header.route = make_route_flag(code, CV_XactCM, 3);
        header.host = official_hostname();
        if (!header.encode(s) || !payload(s) || !s.endofrecord(TRUE)) return -1;
        s.decode();
        int answer = -1;
        return s.route(answer) ? answer : -1;
    }
    void writeConfiguration() {
        std::ifstream in(sourceDir() + "/etc/Corv_config");
        std::ostringstream text;
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("_DIRECTORY") != std::string::npos || line.find("_PORT") != std::string::npos) continue;
            if (line.rfind("DEBUGFLAGS", 0) == 0 || line.rfind("MACHINE_UPDATE_INTERVAL", 0) == 0) continue;
            text << line << "\n";
        }
        for (const char* key : {"LOG_DIRECTORY", "SPOOL_DIRECTORY", "EXECUTE_DIRECTORY", "COMM_DIRECTORY"})
            text << key << " = " << dir << "\n";
        text << "CM_STREAM_PORT = " << freePort() << "\nCM_COLLECTOR_STREAM_PORT = " << freePort()
             << "\nMASTER_STREAM_PORT = " << freePort() << "\nSCHEDD_STREAM_PORT = " << freePort()
             << "\nSTARTD_STREAM_PORT = " << freePort() << "\nMACHINE_UPDATE_INTERVAL = 3600\nDEBUGFLAGS =\n";
        std::ofstream(dir + "/Corv_config") << text.str();
        std::ifstream admin(sourceDir() + "/etc/Corv_admin");
        std::ofstream(dir + "/Corv_admin") << admin.rdbuf();
    }

    PeerKit cm{CV_XactCM, 60000};
    PeerKit startd{CV_XactStartd, 60000};
    pid_t pid = -1;
};

Schedd& schedd() {
    static Schedd* s = [] {
        Printer::disablePrint();
        return new Schedd;
    }();
    return *s;
}

void BM_WideJobStepEnds(benchmark::State& state) {
    Schedd& s = schedd();
    if (!s.ok) {
        state.SkipWithError("the schedd did not start");
        return;
    }
    const int steps = static_cast<int>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        const int job = s.submit(steps);
        if (job == 0) return state.SkipWithError("the job was not taken");
        for (int i = 0; i < steps; ++i)
            if (!s.startOrder(Schedd::stepId(job, i))) return state.SkipWithError("a start order was refused");
        const Clock::time_point begin = Clock::now();
        for (int i = 0; i < steps; ++i)
            if (!s.stepEnd(Schedd::stepId(job, i))) return state.SkipWithError("a step end was not answered 1");
        if (!s.waitForLog("job " + std::to_string(job) + " completed; it moved to the history."))
            return state.SkipWithError("the job did not reach the history");
        const double took = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(took);
        seconds += took;
    }
    state.counters["us_per_step_end"] = seconds * 1e6 / (static_cast<double>(steps) * state.iterations());
}
BENCHMARK(BM_WideJobStepEnds)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// A queue of its own with one 1,000-step job: 999 steps completed, one running.
struct WideQueue {
    WideQueue() {
        char pattern[] = "/tmp/scheddwidequeueXXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        std::string error;
        if (!queue.open(dir + "/q.db", error)) return;
        QueuedJob job;
        job.owner = "bench";
        job.steps = kSteps;
        if (queue.add(job, "", "", error) == 0) return;
        for (int i = 0; i < kSteps; ++i) {
            QueuedStep step;
            step.id = "h.1." + std::to_string(i);
            step.job = job.number;
            step.number = i;
            step.state = i + 1 < kSteps ? "completed" : "running";
            step.machines = {"m"};
            if (!queue.putStep(step, error)) return;
        }
        ok = true;
    }
    ~WideQueue() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    static constexpr int kSteps = 1000;
    JobQueue queue;
    std::string dir;
    bool ok = false;
};

void BM_VerificationRead(benchmark::State& state) {
    static WideQueue wide;
    if (!wide.ok) return state.SkipWithError("the queue could not be filled");
    const bool active_only = state.range(0) != 0;
    for (auto _ : state) {
        int asked = 0;
        for (const QueuedStep& step : active_only ? wide.queue.activeSteps() : wide.queue.steps())
            if (step.state == "running" || step.state == "starting") ++asked;
        if (asked != 1) return state.SkipWithError("not one running step");
        benchmark::DoNotOptimize(asked);
    }
}
BENCHMARK(BM_VerificationRead)->ArgName("active_only")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

StarterOrder wideOrder(int machines) {
    StarterOrder order;
    order.owner = "bench";
    order.step_id = "submit.example.1.0";
    order.job.command_file = "/home/bench/wide.cmd";
    order.job.initial_dir = "/home/bench";
    order.job.environment = {string("HOME=/home/bench"), string("PATH=/bin:/usr/bin")};
    for (int m = 0; m < machines; ++m) order.hosts.push_back(string(("node" + std::to_string(m) + ".example").c_str()));
    order.dispatch = 1798761600;
    return order;
}

void BM_WideStartRecords(benchmark::State& state) {
    const int machines = static_cast<int>(state.range(0));
    const bool shared = state.range(1) != 0;
    const StarterOrder order = wideOrder(machines);
    size_t bytes = 0;
    for (auto _ : state) {
        CvStream out(XDR_ENCODE);
        if (shared) {
            StarterOrder step_order = order;
            const auto encoded = std::make_shared<const EncodedStarterOrder>(step_order);
            for (int m = 0; m < machines; ++m)
                if (!encoded->write(out) || !out.endofrecord(TRUE)) return state.SkipWithError("not written");
        } else {
            for (int m = 0; m < machines; ++m) {
                StarterOrder copy = order;
                if (!copy.route(out) || !out.endofrecord(TRUE)) return state.SkipWithError("not written");
            }
        }
        datum d = out.take_bytes();
        bytes = static_cast<size_t>(d.dsize);
        free(d.dptr);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WideStartRecords)
    ->ArgNames({"machines", "shared"})
    ->ArgsProduct({{32, 256}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
