// The submission load of bench/scale/run-scale.sh: the rows of a job-mix
// file (idx nodes limit_min runtime_s, from the shared workload generator)
// become job command files, and SUBMITTERS processes hand them to the schedd
// of this machine through cv_submit_xtnd at the same time, each its share of
// the rows in order. Prints the jobs submitted, the failures and the rate.
//   corv_scale_submit JOBS.tsv WORKDIR SUBMITTERS
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"

namespace {

struct Row {
    int idx = 0, nodes = 0, limit_min = 0, runtime_s = 0;
};

std::vector<Row> readRows(const std::string& path) {
    std::ifstream in(path);
    std::vector<Row> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Row r;
        if (fields >> r.idx >> r.nodes >> r.limit_min >> r.runtime_s) rows.push_back(r);
    }
    return rows;
}

// Whole machines for each job: its nodes, not shared with other steps.
std::string writeJobFile(const std::string& dir, const Row& r) {
    const std::string path = dir + "/job" + std::to_string(r.idx) + ".cmd";
    std::ofstream(path) << "#!/bin/sh\n#@ job_name = w" << r.idx << "\n#@ node = " << r.nodes
                        << "\n#@ node_usage = not_shared\n#@ wall_clock_limit = " << r.limit_min
                        << ":00\n#@ executable = /bin/sleep\n#@ arguments = " << r.runtime_s
                        << "\n#@ initialdir = " << dir << "\n#@ output = /dev/null\n#@ error = /dev/null\n#@ queue\n";
    return path;
}

// One submitter: rows first, first + step, ...; answers the failures.
int submitShare(const std::vector<std::string>& files, size_t first, size_t step) {
    int failed = 0;
    for (size_t i = first; i < files.size(); i += step) {
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        CvError* err = nullptr;
        if (cv_submit_xtnd(files[i].c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1) != 0) {
            if (failed++ < 3) std::fprintf(stderr, "submit %s: %s\n", files[i].c_str(), err ? err->text().data() : "");
        }
        if (job) job->rel_ref(__PRETTY_FUNCTION__);
        delete jm;
        delete err;
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: corv_scale_submit JOBS.tsv WORKDIR SUBMITTERS\n");
        return 2;
    }
    const std::vector<Row> rows = readRows(argv[1]);
    const std::string dir = argv[2];
    const int submitters = std::atoi(argv[3]);
    if (rows.empty() || submitters < 1) {
        std::fprintf(stderr, "corv_scale_submit: no rows in %s or no submitters\n", argv[1]);
        return 2;
    }
    std::vector<std::string> files;
    for (const Row& r : rows) files.push_back(writeJobFile(dir, r));

    const auto begin = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < submitters; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(std::min(submitShare(files, static_cast<size_t>(i), static_cast<size_t>(submitters)), 255));
        if (pid < 0) return 1;
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const size_t ok = files.size() - static_cast<size_t>(failed);
    std::printf("submitted %zu jobs (%d failed) with %d submitters in %.3f s: %.0f jobs/s\n", ok, failed, submitters,
                seconds, static_cast<double>(ok) / seconds);
    return failed == 0 ? 0 : 1;
}
