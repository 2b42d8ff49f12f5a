/*
 * Keeps a queue of jobs from which at most one armed transaction at a time draws its lists. An add
 * arms when nothing is armed, take empties a list's worth, putBack returns a failed list, and sent
 * arms again while jobs remain.
 */
#include "JobsToHandOver.h"

void JobsToHandOver::add(QueuedJob job) {
    bool arm = false;
    {
        std::lock_guard<std::mutex> hold(mtx_);
        waiting_.push_back({std::move(job), false});
        arm = !armed_;
        armed_ = true;
    }
    if (arm) arm_();
}

std::vector<QueuedJob> JobsToHandOver::take() {
    std::lock_guard<std::mutex> hold(mtx_);
    std::vector<QueuedJob> jobs;
    if (waiting_.empty()) return jobs;
    const bool alone = waiting_.front().alone;
    size_t bytes = 0;
    while (!waiting_.empty() && jobs.size() < kMaxJobsPerList) {
        const Waiting& next = waiting_.front();
        const size_t size = next.job.command_file.size();
        // The first job is taken whatever its size; after a 40 KiB file, a 30 KiB one would pass
        // 64 KiB and waits.
        if (!jobs.empty() && (next.alone || bytes + size > kMaxListBytes)) break;
        bytes += size;
        jobs.push_back(std::move(waiting_.front().job));
        waiting_.pop_front();
        if (alone) break;
    }
    return jobs;
}

void JobsToHandOver::putBack(std::vector<QueuedJob> jobs) {
    std::lock_guard<std::mutex> hold(mtx_);
    if (jobs.size() == 1) {
        // Behind the others, as a refused job's transaction went before.
        waiting_.push_back({std::move(jobs.front()), true});
        return;
    }
    // Pushed to the front last first, so A, B, C stand again as A, B, C ahead of newer jobs.
    for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) waiting_.push_front({std::move(*job), true});
}

void JobsToHandOver::sent() {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        // Stays true while jobs wait, so an add coming before arm_ runs below does not queue a
        // second transaction.
        armed_ = !waiting_.empty();
        if (!armed_) return;
    }
    arm_();
}
