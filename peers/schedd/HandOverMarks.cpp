// The hand-over marks of the jobs the central manager took, written off the
// queue to the central manager: JobNewTransaction leaves the job's number
// here once the answer 1 came, and goes on with the next job. The thread
// writes what gathered in one unsynced write (JobQueue::markHandedOver) and
// logs each job after that write returned, as JobNewTransaction did before:
// the log line never goes ahead of the committed mark.
#include "HandOverMarks.h"

#include <string>

#include "JobQueue.h"
#include "util/Printer.h"

HandOverMarks::~HandOverMarks() {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void HandOverMarks::add(long number) {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        waiting_.push_back(number);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void HandOverMarks::run() {
    std::unique_lock<std::mutex> hold(mtx_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        std::vector<long> numbers;
        numbers.swap(waiting_);
        hold.unlock();
        write(numbers);
        hold.lock();
    }
}

void HandOverMarks::write(const std::vector<long>& numbers) {
    std::vector<long> unmarked;
    std::string error;
    const bool written = queue_.markHandedOver(numbers, unmarked, error);
    size_t next_unmarked = 0;
    for (long number : numbers) {
        const bool lost = !written || (next_unmarked < unmarked.size() && unmarked[next_unmarked] == number);
        if (written && lost) ++next_unmarked;
        if (lost)
            dprintfx(D_ALWAYS, "Corv_schedd: job %ld could not be marked handed over: %s\n", number,
                     written ? "" : error.c_str());
        dprintfx(D_ALWAYS, "Corv_schedd: job %ld handed to the central manager.\n", number);
    }
}
