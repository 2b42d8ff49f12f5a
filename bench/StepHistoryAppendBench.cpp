// Step ends appending their history records at once: N threads (1, 8, 32),
// each appending one record per iteration to the same history file and
// waiting until it is on disk. Records per second come from the items
// counter; syncs per record from the sync step's count. The file lives in
// CORV_BENCH_DIR (default /tmp): disks differ in what a sync costs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "job/StepHistory.h"
#include "thread/GroupSyncAppender.h"

namespace {

std::string g_dir;
std::atomic<long> g_syncs{0};
std::unique_ptr<GroupSyncAppender> g_history;

int counted_fsync(int fd) {
    ++g_syncs;
    return fsync(fd);
}

StepHistoryRecord record_of(int thread, long n) {
    StepHistoryRecord r;
    r.step_id = "bench.example.com." + std::to_string(thread * 1000000L + n) + ".0";
    r.job_id = r.step_id.substr(0, r.step_id.rfind('.'));
    r.job_name = "bench";
    r.user = r.unix_group = "alice";
    r.group = "No_Group";
    r.job_class = "No_Class";
    r.account = "none";
    r.machines = {"node1.example.com"};
    r.queued = 1700000000, r.dispatched = 1700000005, r.ended = 1700000100;
    r.how = "completed";
    return r;
}

void BM_ConcurrentStepHistoryAppends(benchmark::State& state) {
    if (state.thread_index() == 0) {
        const char* base = getenv("CORV_BENCH_DIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/corv-history-bench.XXXXXX";
        g_dir = mkdtemp(pattern.data()) ? pattern : "";
        g_syncs = 0;
        g_history = std::make_unique<GroupSyncAppender>(step_history_path(g_dir), 0644, counted_fsync);
    }
    long n = 0;
    for (auto _ : state) {
        std::string error;
        if (!append_step_history(*g_history, record_of(state.thread_index(), n++), error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["syncs_per_record"] = benchmark::Counter(
            static_cast<double>(g_syncs.load()) / static_cast<double>(state.iterations() * state.threads()));
        g_history.reset();
        unlink(step_history_path(g_dir).c_str());
        rmdir(g_dir.c_str());
    }
}
BENCHMARK(BM_ConcurrentStepHistoryAppends)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
