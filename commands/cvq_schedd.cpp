// cvq -x: the schedd path. Which schedds to ask (the central manager's
// record of which schedd holds each named job, the hosts of -h, or every
// machine whose schedd is not down), the ids to ask each for, the queries
// themselves (sent to all schedds at once, printed in the records' order),
// the totals line after them, and the job command files of -x -d.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/Printer.h"
#include "fwork/AllCommands.h"
#include "config/CvMachine.h"
#include "job/CvQueryJobs.h"
#include "job/CvQueryMachines.h"
#include "job/Job.h"
#include "cvq.h"
#include "cvq_options.h"

namespace {

const char* const MyName = "cvq";
// At most this many schedds are asked at the same time.
constexpr size_t kConcurrentQueries = 16;

void no_status() { dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

[[noreturn]] void central_manager_failed(const std::string& cm) {
    dprintfx(CMD_MSG, 17, 113,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
             "Corv_negotiator", cm.c_str());
    exit(1);
}

std::vector<std::string> words_of(char** list) {
    std::vector<std::string> words;
    for (char** w = list; w && *w; ++w) words.emplace_back(*w);
    return words;
}

std::vector<char*> null_terminated(const std::vector<std::string>& words) {
    std::vector<char*> list;
    for (const std::string& w : words) list.push_back(const_cast<char*>(w.c_str()));
    list.push_back(nullptr);
    return list;
}

// The record of `host` in `records`, made at the end when there is none.
CvqScheddRecord& record_of(std::vector<CvqScheddRecord>& records, std::unordered_map<std::string, size_t>& index,
                           const std::string& host) {
    auto [at, made] = index.emplace(host, records.size());
    if (made) records.push_back(CvqScheddRecord{host, {}, {}});
    return records[at->second];
}

// The job id of a step id: the step id without its last dot and number.
std::string job_of_step(const std::string& step_id) {
    const size_t dot = step_id.rfind('.');
    return dot == std::string::npos ? step_id : step_id.substr(0, dot);
}

// The schedd holding each named job, as the central manager knows it.
std::unordered_map<std::string, std::string> schedds_of_jobs(char** job_list, char** step_list, const std::string& cm) {
    CvQueryJobs query;
    query.setCommand(QueryJobScheddCmd);
    if (job_list && *job_list) query.setRequest(QUERY_JOBID, job_list, ALL_DATA, CMD_FROM_USER);
    if (step_list && *step_list) query.setRequest(QUERY_STEPID, step_list, ALL_DATA, CMD_FROM_USER);
    int count = 0, error = 0;
    Job* job = query.getObjs(CV_CM, cm.c_str(), &count, &error);
    if (!job && error < 0 && error != QUERY_NO_OBJECTS) central_manager_failed(cm);
    std::unordered_map<std::string, std::string> holder;
    for (int i = 0; job && i < count; ++i, job = query.nextObj())
        holder.emplace(job->id().data(), job->scheddHost().data());
    return holder;
}

// One schedd's answer.
struct ScheddAnswer {
    std::unique_ptr<CvQueryJobs> query = std::make_unique<CvQueryJobs>();
    Job* first = nullptr;
    int count = 0;
    int error = 0;
};

void ask_schedd(const CvqScheddRecord& record, const CvqOptions& o, ScheddAnswer& answer) {
    CvQueryJobs& query = *answer.query;
    query.setCommand(QueryJobScheddCmd);
    const std::vector<char*> jobs = null_terminated(record.job_list);
    const std::vector<char*> steps = null_terminated(record.step_list);
    if (!record.job_list.empty())
        query.setRequest(QUERY_JOBID, const_cast<char**>(jobs.data()), ALL_DATA, CMD_FROM_USER);
    if (!record.step_list.empty())
        query.setRequest(QUERY_STEPID, const_cast<char**>(steps.data()), ALL_DATA, CMD_FROM_USER);
    if (record.job_list.empty() && record.step_list.empty()) {
        if (o.users) query.setRequest(QUERY_USER, o.users, ALL_DATA, CMD_FROM_USER);
        if (o.classes) query.setRequest(QUERY_CLASS, o.classes, ALL_DATA, CMD_FROM_USER);
        if (o.reservations) query.setRequest(QUERY_RESERVATION_ID, o.reservations, ALL_DATA, CMD_FROM_USER);
        if (!o.users && !o.classes && !o.reservations) query.setRequest(QUERY_ALL, nullptr, ALL_DATA, CMD_FROM_USER);
    }
    answer.first = query.getObjs(CV_SCHEDD, record.schedd_host.c_str(), &answer.count, &answer.error);
}

// Every record's query, at most kConcurrentQueries at once; the answers in
// the records' order.
std::vector<ScheddAnswer> ask_schedds(const std::vector<CvqScheddRecord>& records, const CvqOptions& o) {
    std::vector<ScheddAnswer> answers(records.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < records.size();) ask_schedd(records[i], o, answers[i]);
    };
    std::vector<std::thread> workers;
    for (size_t n = 0; n < std::min(kConcurrentQueries, records.size()); ++n) workers.emplace_back(worker);
    for (std::thread& t : workers) t.join();
    return answers;
}

}  // namespace

int getActiveScheddList(std::vector<std::string>& names, const std::string& cm) {
    CvQueryMachines query;
    if (query.setRequest(QUERY_ALL, nullptr, ALL_DATA, CMD_FROM_USER) < 0) {
        if (Cmd_Debug) dprintfx(D_ALWAYS, "CvQueryMachines::setRequest() failed. error code = %d\n", -1);
        InternalErrors();
    }
    int count = 0, error = 0;
    CvMachine* machine = query.getObjs(CV_CM, cm.c_str(), &count, &error);
    if (!machine) {
        if (error < 0 && error != QUERY_NO_OBJECTS) central_manager_failed(cm);
        return error == QUERY_NO_OBJECTS ? -1 : 0;
    }
    for (int i = 0; machine && i < count; ++i, machine = query.nextObj())
        if (machine->status().schedd_state != 7) names.emplace_back(machine->name.data());
    query.freeObjs();
    return static_cast<int>(names.size());
}

std::vector<CvqScheddRecord> CreateScheddRecords(char** job_list, char** step_list, char** host_list,
                                                 const std::string& cm) {
    std::vector<CvqScheddRecord> records;
    std::unordered_map<std::string, size_t> index;
    if (job_list || step_list) {
        const std::unordered_map<std::string, std::string> holder = schedds_of_jobs(job_list, step_list, cm);
        // An id whose job the central manager does not know is left out.
        for (const std::string& id : words_of(job_list)) {
            auto found = holder.find(id);
            if (found != holder.end()) record_of(records, index, found->second).job_list.push_back(id);
        }
        for (const std::string& id : words_of(step_list)) {
            auto found = holder.find(job_of_step(id));
            if (found != holder.end()) record_of(records, index, found->second).step_list.push_back(id);
        }
        return records;
    }
    std::vector<std::string> hosts = words_of(host_list);
    if (!host_list) hosts.push_back(official_hostname().data());
    for (const std::string& host : hosts) records.push_back(CvqScheddRecord{host, {}, {}});
    return records;
}

void DisplayUsersJCF(Job* job) {
    if (!job || job->commandFile().length() == 0) return no_status();
    dprintfx(CMD_MSG, 14, 691, "================== Job %1$s ==================\n", job->id().data());
    dprintfx(CMD_MSG, 14, 410, "%1$s", job->commandFile().data());
}

void ProcessScheddQuery(const CvqOptions& o, const std::string& cm, Printer* quiet) {
    std::vector<CvqScheddRecord> records;
    if (o.job_list()) {
        records = CreateScheddRecords(o.joblist, o.steplist, nullptr, cm);
    } else if (o.given('h')) {
        records = CreateScheddRecords(nullptr, nullptr, o.hosts, cm);
    } else {
        std::vector<std::string> names;
        if (getActiveScheddList(names, cm) <= 0) {
            no_status();
            exit(0);
        }
        std::vector<char*> list = null_terminated(names);
        records = CreateScheddRecords(nullptr, nullptr, list.data(), cm);
    }
    // The library's own messages about a schedd that does not answer are
    // not shown: a failed schedd is not reported.
    Printer* shown = quiet ? Printer::setDefPrinter(quiet) : nullptr;
    std::vector<ScheddAnswer> answers = ask_schedds(records, o);
    if (quiet) Printer::setDefPrinter(shown);
    for (ScheddAnswer& a : answers)
        if (a.first && a.count > 0)
            DisplayJobInfo(a.query.get(), a.first, a.count, nullptr, 0, o.major, o.minor, o.medium);
    if (TotalJobSteps_cvqx == 0) return no_status();
    if (o.major & QRY_USERSJCF) return;
    NewLine();
    const int counts[6] = {TotalJobSteps_cvqx,   WaitingJobSteps_cvqx, PendingJobSteps_cvqx,
                           RunningJobSteps_cvqx, HeldJobSteps_cvqx,    PreemptedJobSteps_cvqx};
    PrintTotalsLine(counts);
}
