// cvq -w: what running steps use on each of their machines, asked of the
// machines' startds (all machines of a step at once, printed in the step's
// machine order), or of one startd for one step with -h.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvQueryFeskStat.h"
#include "job/CvQueryJobs.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "cvq.h"
#include "cvq_options.h"

namespace {

const char* const MyName = "cvq";
// At most this many startds are asked at the same time.
constexpr size_t kConcurrentQueries = 16;

void no_status() { dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

void daemon_failed(const char* daemon, const char* host) {
    dprintfx(CMD_MSG, 17, 113,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
             daemon, host);
}

void host_heading(const char* host) {
    dprintfx(CMD_MSG, 14, 410, "%1$s", host);
    dprintfx(D_ALWAYS, ":\n");
}

void not_enforced(const char* host) {
    host_heading(host);
    dprintfx(CMD_MSG, 14, 444, "\tConsumable Resources are not being enforced.\n");
}

void step_banner(const char* step_id) { dprintfx(CMD_MSG, 14, 446, "===== Job Step %1$s =====\n", step_id); }

// One machine's answer about one step.
struct MachineAnswer {
    std::unique_ptr<CvQueryFeskStat> query = std::make_unique<CvQueryFeskStat>();
    FeskStat* stat = nullptr;
    int count = 0;
    int error = 0;
};

// The step's figures on every machine, at most kConcurrentQueries at once.
std::vector<MachineAnswer> ask_machines(const std::string& step_id, const std::vector<std::string>& machines) {
    std::vector<MachineAnswer> answers(machines.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < machines.size();) {
            char* ids[] = {const_cast<char*>(step_id.c_str()), nullptr};
            MachineAnswer& a = answers[i];
            a.query->setRequest(QUERY_STEPID, ids, ALL_DATA, CMD_FROM_USER);
            a.stat = a.query->getObjs(CV_STARTD, machines[i].c_str(), &a.count, &a.error);
        }
    };
    std::vector<std::thread> workers;
    for (size_t n = 0; n < std::min(kConcurrentQueries, machines.size()); ++n) workers.emplace_back(worker);
    for (std::thread& t : workers) t.join();
    return answers;
}

void show_machine(const std::string& machine, const MachineAnswer& a) {
    if (a.error == 0 && a.stat) return (void)DisplayFeskStatInfo(machine.c_str(), a.stat);
    if (a.error == QUERY_NO_OBJECTS) return no_status();
    if (a.error == FESK_NOT_ENFORCED) return not_enforced(machine.c_str());
    daemon_failed("Corv_startd", machine.c_str());
    set_rc(1);
}

std::vector<std::string> machines_of(JobStep& step) {
    std::vector<std::string> names;
    const Vector<string> machines = step.runningOn();
    for (int i = 0; i < machines.size(); ++i) names.emplace_back(machines[i].data());
    return names;
}

}  // namespace

int DisplayFeskStatInfo(const char* host_name, FeskStat* s) {
    if (!s) return -1;
    host_heading(host_name);
    dprintfx(CMD_MSG, 14, 447, "\tResource: CPU\n");
    dprintfx(CMD_MSG, 14, 448, "\t\tsnapshot: %1$d\n", s->cpu_snapshot);
    dprintfx(CMD_MSG, 14, 449, "\t\ttotal: %1$lld\n", static_cast<long long>(s->cpu_total));
    dprintfx(CMD_MSG, 14, 450, "\tResource: Real Memory\n");
    dprintfx(CMD_MSG, 14, 448, "\t\tsnapshot: %1$d\n", s->real_memory_snapshot);
    dprintfx(CMD_MSG, 14, 451, "\t\thigh water: %1$lld\n", static_cast<long long>(s->real_memory_high_water));
    dprintfx(CMD_MSG, 14, 805, "\tResource: Virtual Memory\n");
    dprintfx(CMD_MSG, 14, 806, "\t\tsnapshot: %1$lld\n", static_cast<long long>(s->virtual_memory_snapshot));
    dprintfx(CMD_MSG, 14, 451, "\t\thigh water: %1$lld\n", static_cast<long long>(s->virtual_memory_high_water));
    dprintfx(CMD_MSG, 14, 808, "\tResource: Large Page Memory\n");
    dprintfx(CMD_MSG, 14, 448, "\t\tsnapshot: %1$d\n", s->large_page_memory_snapshot);
    return 0;
}

int ProcessFeskStat(char** hostlist, char** steplist) {
    CvQueryFeskStat query;
    query.setRequest(QUERY_STEPID, steplist, ALL_DATA, CMD_FROM_USER);
    int count = 0, error = 0;
    FeskStat* stat = query.getObjs(CV_STARTD, hostlist[0], &count, &error);
    switch (error) {
        case 0: step_banner(steplist[0]); return DisplayFeskStatInfo(hostlist[0], stat);
        case QUERY_NO_OBJECTS: no_status(); return 0;
        case FESK_NOT_ENFORCED: not_enforced(hostlist[0]); return 0;
        case FESK_STEP_NOT_RUNNING:
            host_heading(hostlist[0]);
            dprintfx(CMD_MSG, 14, 445, "\tStep %1$s is not currently running.\n", steplist[0]);
            return 0;
        default:
            if (error > 0) return 0;
            daemon_failed("Corv_startd", hostlist[0]);
            set_rc(1);
            return -1;
    }
}

int ProcessJobsForFeskStat(CvQueryJobs* query, const std::string& cm) {
    if (!query) {
        set_rc(1);
        return -1;
    }
    int count = 0, error = 0;
    bool found_running = false;
    Job* first = query->getObjs(CV_CM, cm.c_str(), &count, &error);
    if (!first && error < 0 && error != QUERY_NO_OBJECTS) {
        // A central manager that did not answer is a failure, not an empty
        // queue.
        daemon_failed("Corv_negotiator", cm.c_str());
        set_rc(1);
        return -1;
    }
    for (Job* job = first; job; job = query->nextObj()) {
        UiLink<JobStep>* link = nullptr;
        for (JobStep* step = job->getFirstJobStep(link); step; step = job->getNextJobStep(link)) {
            if (step->state() != Step::STATE_RUNNING) continue;
            const std::string id = step->id().data();
            step_banner(id.c_str());
            const std::vector<std::string> machines = machines_of(*step);
            const std::vector<MachineAnswer> answers = ask_machines(id, machines);
            for (size_t i = 0; i < machines.size(); ++i) show_machine(machines[i], answers[i]);
            found_running = true;
        }
    }
    if (!found_running) no_status();
    return 0;
}

void ProcessFeskQuery(const CvqOptions& o, const std::string& cm) {
    const CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !cluster->get_fesk()) {
        dprintfx(D_ALWAYS, "%s: Consumable resources are not being enforced for this cluster.\n", MyName);
        return;
    }
    if (o.job_list() && o.given('h')) {
        if (o.nsteps > 0) ProcessFeskStat(o.hosts, o.steplist);
        return;
    }
    CvQueryJobs query;
    if (o.job_list()) {
        if (o.nsteps > 0) query.setRequest(QUERY_STEPID, o.steplist, ALL_DATA, CMD_FROM_USER);
        if (o.njobs > 0) query.setRequest(QUERY_JOBID, o.joblist, ALL_DATA, CMD_FROM_USER);
    } else {
        query.setRequest(QUERY_ALL, nullptr, ALL_DATA, CMD_FROM_USER);
    }
    ProcessJobsForFeskStat(&query, cm);
}
