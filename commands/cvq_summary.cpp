// cvq -S: the job queue summary, one line per record the central manager
// sent (none for -S total) and the Total line over them.
#include "util/Printer.h"
#include "job/CvQueryJobQueueSummary.h"
#include "job/JobSummary.h"
#include "cvq.h"

namespace {

const char* const MyName = "cvq";

void summary_line(const char* name, int total, int waiting, int pending, int running, int held, int preempted) {
    dprintfx(CMD_MSG, 14, 836,
             "%1$s: %2$d job steps in queue, %3$d waiting, %4$d pending, %5$d running, %6$d held, %7$d preempted.\n",
             name, total, waiting, pending, running, held, preempted);
}

}  // namespace

// Walks at most num_objs records, starting at `first` and asking `query` for each later one;
// without a query just the first is counted. A null record ends the walk early, so num_objs is an
// upper bound.
void DisplayJobSummaryInfo(CvQueryJobQueueSummary* query, JobSummary* first, int num_objs, int minor_opt) {
    int sums[6] = {0, 0, 0, 0, 0, 0};
    JobSummary* record = first;
    for (int i = 0; i < num_objs && record; ++i, record = query ? query->nextObj() : nullptr) {
        const int waiting = record->count(CV_JobSummaryWaitingCount),
                  pending = record->count(CV_JobSummaryPendingCount),
                  running = record->count(CV_JobSummaryRunningCount), held = record->count(CV_JobSummaryHeldCount),
                  preempted = record->count(CV_JobSummaryPreemptedCount);
        // Added up from the five states, so the figures on a line agree: 2 waiting, 1 pending and
        // 3 running give 6.
        const int total = waiting + pending + running + held + preempted;
        if (minor_opt != QRY_TOTAL)
            summary_line(record->name.data(), total, waiting, pending, running, held, preempted);
        // Same order as sums and as summary_line's parameters; the Total line passes sums by
        // position.
        const int counts[6] = {total, waiting, pending, running, held, preempted};
        for (int k = 0; k < 6; ++k) sums[k] += counts[k];
    }
    // Tests the summed steps, not the number of records: records whose counts are all zero also
    // lead to the "no job status" line.
    if (sums[0] > 0)
        summary_line("Total", sums[0], sums[1], sums[2], sums[3], sums[4], sums[5]);
    else
        dprintfx(CMD_MSG, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}
