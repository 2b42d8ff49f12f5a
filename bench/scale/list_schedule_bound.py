#!/usr/bin/env python3
"""The greedy list-schedule bound of a job mix, the yardstick of a makespan.

Reads a job-mix file of the shared workload generator (rows of
idx nodes limit_min runtime_s; lines starting with '#' are comments) and
prints the latest end of this schedule: every job is there at time 0; in idx
order, each is placed at the earliest time t at which `nodes` of MACHINES
machines are free for the whole of [t, t + runtime_s), given the jobs placed
before it. A later job may start before an earlier one where it fits.

The machines are kept as a free profile, a step function of the free count
over time with a breakpoint wherever a placed job starts or ends, so the cost
follows the number of distinct start and end times, not the seconds spanned.
  list_schedule_bound.py --machines N JOBS.tsv
"""
import argparse
import bisect
import sys


def read_jobs(path):
    """The (idx, nodes, runtime_s) rows of a job-mix file, in idx order."""
    jobs = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) < 4:
                raise ValueError("%s:%d: expected idx nodes limit_min runtime_s" % (path, number))
            jobs.append((int(fields[0]), int(fields[1]), int(fields[3])))
    jobs.sort(key=lambda job: job[0])
    return jobs


class FreeProfile:
    """Free machines over time: free_[i] are free on [times_[i], times_[i + 1]).

    The last segment runs for ever with every machine free, since each placed
    job ends. Placing a job only lowers the profile, so the earliest time at
    which `width` machines are free at all never moves back; earliest_[width]
    keeps it, and the next search for that width starts there.
    """

    def __init__(self, machines):
        self.machines_ = machines
        self.times_ = [0]
        self.free_ = [machines]
        self.earliest_ = {}

    def place(self, width, runtime):
        """Books `width` machines at the earliest start that fits; returns the start."""
        if width > self.machines_:
            raise ValueError("a job of %d machines does not fit on %d" % (width, self.machines_))
        first = self._first_segment_with(width)
        start = self._earliest_fit(first, width, runtime)
        self._book(start, width, runtime)
        return self.times_[start]

    def _first_segment_with(self, width):
        i = bisect.bisect_right(self.times_, self.earliest_.get(width, 0)) - 1
        while self.free_[i] < width:
            i += 1
        self.earliest_[width] = self.times_[i]
        return i

    def _earliest_fit(self, i, width, runtime):
        """The first segment from i on where the window [start, start + runtime) fits."""
        times, free = self.times_, self.free_
        while True:
            while free[i] < width:
                i += 1
            end = times[i] + runtime
            j = i + 1
            while j < len(times) and times[j] < end and free[j] >= width:
                j += 1
            if j == len(times) or times[j] >= end:
                return i
            i = j + 1

    def _book(self, i, width, runtime):
        times, free = self.times_, self.free_
        end = times[i] + runtime
        k = bisect.bisect_left(times, end, i)
        if k == len(times) or times[k] != end:
            times.insert(k, end)
            free.insert(k, free[k - 1])
        for m in range(i, k):
            free[m] -= width


def list_schedule(machines, jobs):
    """The start of each of the (idx, nodes, runtime_s) jobs, placed in the order given.

    A job of no runtime holds no machine: it starts at 0.
    """
    profile = FreeProfile(machines)
    return [profile.place(width, runtime) if runtime > 0 else 0 for _idx, width, runtime in jobs]


def list_schedule_bound(machines, jobs):
    """The latest end of the greedy list schedule of jobs in idx order."""
    starts = list_schedule(machines, jobs)
    return max((start + job[2] for start, job in zip(starts, jobs)), default=0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--machines", type=int, required=True, help="machines the mix runs on")
    ap.add_argument("jobs", help="job-mix file (idx nodes limit_min runtime_s)")
    a = ap.parse_args()
    try:
        print(list_schedule_bound(a.machines, read_jobs(a.jobs)))
    except ValueError as e:
        sys.exit("list_schedule_bound: %s" % e)


if __name__ == "__main__":
    main()
