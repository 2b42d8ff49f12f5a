#!/usr/bin/env python3
"""Whether a running run of run-scale.sh lost a job, started one twice or left one unended.

    check_run.py JOBS_TSV SCHEDD_LOG

Reads the mix (idx nodes limit_min runtime_s) and the schedd's log of the
run and checks, from the schedd's own lines:
- every job's step was handed to the startd, on as many machines as its job
  asks for (the steps' machine counts against the mix's node counts: the
  schedd numbers jobs in the order they arrive, not by idx);
- no step was handed to the same machine twice, and no step was vacated
  (a vacated step starts again, so its second start is no fault of the
  schedd's, but the run is then not the one the bound is for);
- every job moved to the history exactly once, completed; every job that
  started ended, and only jobs that started did.
Prints one line; the exit status is 1 when any check failed.
"""
import collections
import re
import sys

HANDED = re.compile(r"Corv_schedd: step (\S+) handed to the startd on (\S+)\.$")
VACATED = re.compile(r"Corv_schedd: the startd on \S+ no longer runs step (\S+); the step is vacated\.$")
ENDED = re.compile(r"Corv_schedd: job (\d+) (\S+); it moved to the history\.$")


def read_node_counts(mix_path):
    counts = []
    with open(mix_path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            counts.append(int(line.split()[1]))
    return counts


def job_of_step(step_id):
    # host.job.step
    return int(step_id.rsplit(".", 2)[-2])


class RunLog:
    def __init__(self):
        self.machines_of_step = collections.defaultdict(list)
        self.vacated = []
        self.ends = collections.defaultdict(list)

    def read(self, lines):
        for line in lines:
            line = line.rstrip("\n")
            m = HANDED.search(line)
            if m:
                self.machines_of_step[m.group(1)].append(m.group(2))
                continue
            m = VACATED.search(line)
            if m:
                self.vacated.append(m.group(1))
                continue
            m = ENDED.search(line)
            if m:
                self.ends[int(m.group(1))].append(m.group(2))
        return self


def faults(node_counts, log):
    """The checks that failed, each a short text; empty when the run is whole."""
    found = []
    doubled = sorted(s for s, ms in log.machines_of_step.items() if len(ms) != len(set(ms)))
    if doubled:
        found.append("%d step(s) handed twice to one machine (first %s)" % (len(doubled), doubled[0]))
    if log.vacated:
        found.append("%d vacated step(s) (first %s)" % (len(log.vacated), log.vacated[0]))
    started = sorted(len(set(ms)) for ms in log.machines_of_step.values())
    if len(started) < len(node_counts):
        found.append("%d of %d jobs never started" % (len(node_counts) - len(started), len(node_counts)))
    elif len(started) > len(node_counts):
        found.append("%d steps started for %d jobs" % (len(started), len(node_counts)))
    elif started != sorted(node_counts):
        found.append("the steps' machine counts differ from the mix's node counts")
    ended_twice = sorted(j for j, hows in log.ends.items() if len(hows) > 1)
    if ended_twice:
        found.append("%d job(s) moved to the history twice (first job %d)" % (len(ended_twice), ended_twice[0]))
    not_completed = sorted(j for j, hows in log.ends.items() if any(h != "completed" for h in hows))
    if not_completed:
        found.append("%d job(s) ended other than completed (first job %d)" % (len(not_completed), not_completed[0]))
    if len(log.ends) < len(node_counts):
        found.append("%d of %d jobs never ended" % (len(node_counts) - len(log.ends), len(node_counts)))
    started_jobs = {job_of_step(s) for s in log.machines_of_step}
    ended_unstarted = sorted(set(log.ends) - started_jobs)
    if ended_unstarted:
        found.append("%d job(s) ended without a start (first job %d)" % (len(ended_unstarted), ended_unstarted[0]))
    started_unended = sorted(started_jobs - set(log.ends))
    if started_unended:
        found.append("%d job(s) started and never ended (first job %d)" % (len(started_unended), started_unended[0]))
    return found


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: check_run.py JOBS_TSV SCHEDD_LOG\n")
        return 2
    node_counts = read_node_counts(argv[1])
    with open(argv[2], errors="replace") as f:
        log = RunLog().read(f)
    found = faults(node_counts, log)
    if found:
        print("check FAILED: " + "; ".join(found))
        return 1
    print("check: %d jobs, each started once on its machines (%d hand-overs to the startd), none vacated,"
          " each ended once, completed" % (len(node_counts), sum(node_counts)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
