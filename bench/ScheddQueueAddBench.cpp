// Submissions at the schedd's job queue alone: WRITERS threads each add
// jobs one after the other (as the schedd's submit connections do, every
// add waiting for its batch's synced commit), with nothing else in the
// way. The figure is jobs added per second of wall time; it follows the
// disk's sync time, so compare runs made one after the other.
//
// BM_ConcurrentAdds/WRITERS: every iteration has the writers add 100 jobs
// each to a queue in a directory of its own under TMPDIR (or /tmp).
// BM_AddsBesideMarks/WRITERS: the same, while one more thread marks the
// added jobs handed over one at a time (as the hand-over to the central
// manager does); its counter `marks_per_s` is the marks it made.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JobQueue.h"

namespace {

constexpr int kAddsPerWriter = 100;

// A queue in a fresh directory, removed with it.
class ScratchQueue {
public:
    ScratchQueue() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corv-queue-bench.XXXXXX";
        if (mkdtemp(pattern.data())) dir_ = pattern;
        std::string error;
        opened_ = !dir_.empty() && queue_.open(dir_ + "/job_queue.db", error);
    }
    ~ScratchQueue() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    ScratchQueue(const ScratchQueue&) = delete;
    ScratchQueue& operator=(const ScratchQueue&) = delete;
    bool opened() const { return opened_; }
    JobQueue& queue() { return queue_; }

private:
    std::string dir_;
    JobQueue queue_;
    bool opened_ = false;
};

QueuedJob a_job() {
    QueuedJob job;
    job.owner_uid = getuid();
    job.owner = "bench";
    job.command_file = "# @ executable = /bin/sleep\n# @ arguments = 1\n# @ queue\n";
    job.initial_dir = "/tmp";
    job.environment = {"HOME=/tmp", "PATH=/usr/bin:/bin"};
    job.steps = 1;
    return job;
}

// Every writer adds its jobs; answers whether every add was answered with
// a number. Each number added goes to `added` when it is given.
bool add_jobs(JobQueue& queue, int writers, std::vector<long>* added, std::mutex* added_mtx) {
    std::atomic<bool> all{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kAddsPerWriter; ++i) {
                QueuedJob job = a_job();
                std::string error;
                const long number = queue.add(job, "", "", error);
                if (number <= 0) all = false;
                if (number > 0 && added) {
                    std::lock_guard<std::mutex> hold(*added_mtx);
                    added->push_back(number);
                }
            }
        });
    for (std::thread& t : threads) t.join();
    return all;
}

void BM_ConcurrentAdds(benchmark::State& state) {
    ScratchQueue scratch;
    if (!scratch.opened()) return state.SkipWithError("cannot open a queue");
    const int writers = static_cast<int>(state.range(0));
    for (auto _ : state)
        if (!add_jobs(scratch.queue(), writers, nullptr, nullptr)) return state.SkipWithError("an add failed");
    state.SetItemsProcessed(state.iterations() * writers * kAddsPerWriter);
}
BENCHMARK(BM_ConcurrentAdds)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AddsBesideMarks(benchmark::State& state) {
    ScratchQueue scratch;
    if (!scratch.opened()) return state.SkipWithError("cannot open a queue");
    const int writers = static_cast<int>(state.range(0));
    std::vector<long> added;
    std::mutex added_mtx;
    std::atomic<bool> adding{true};
    long marks = 0;
    std::thread marker([&] {
        size_t next = 0;
        while (adding) {
            long number = 0;
            {
                std::lock_guard<std::mutex> hold(added_mtx);
                if (next < added.size()) number = added[next++];
            }
            std::string error;
            if (number > 0 && scratch.queue().markHandedOver(number, error)) ++marks;
            if (number == 0) std::this_thread::yield();
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    bool ok = true;
    for (auto _ : state) ok = add_jobs(scratch.queue(), writers, &added, &added_mtx) && ok;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    adding = false;
    marker.join();
    if (!ok) return state.SkipWithError("an add failed");
    state.SetItemsProcessed(state.iterations() * writers * kAddsPerWriter);
    state.counters["marks_per_s"] = static_cast<double>(marks) / took.count();
}
BENCHMARK(BM_AddsBesideMarks)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
