#!/usr/bin/env python3
"""The road from a step's end to the next start on the same machine, hop
by hop, from the stamped logs of a scale run (run-scale.sh -t): for every
machine, every step that ended on it and the next step that started on it.

    road_latency.py ROOT

The hops, each from the stamps of the lines named:
  startd keeps       the payload's end (its start + the runtime) to the
                     startd's "its end is kept" line
  to the schedd      to the schedd's "JobCompletedCmd to the central manager"
                     (a step of several machines: its last machine's end)
  to a cycle         to the start of the first cycle that saw the end: the
                     first to start after the schedd's "JobCompletedCmd ...
                     sent." (which follows the central manager's answer),
                     or the one that started the next step if that was
                     sooner
  cycles between     to the start of the cycle that started the next step
                     (the last cycle to start before the schedd heard of it)
  cycle runs         to that cycle's end
  order to schedd    to the schedd's "starts on N machines." (less than 0
                     when the orders go out before the cycle ends)
  schedd hands       to the schedd's "handed to the startd on M."
  startd runs        to the startd's "runs on the emulated machine M"
How long the schedd's "sent." comes after its "to the central manager" is
given beside them, and the hop to the schedd split in two: to the last of
the step's machines' "its end is kept" lines before the schedd's line (a
step of several machines waits for its last machine), and from there; and
how much later than this machine the step's last machine started (of the
wait for the last keep, what the starts' spread accounts for); and the hop
to a cycle split in three: to the schedd's "sent." (or to the cycle, when
it started sooner), from there to the end of the cycle that ran then (0
when none ran), and from there to the cycle's start (the central manager
between two cycles: the wake-up, the reports' processing, the next
cycle's waits and locks); and the cycle's run with the order to the
schedd (its start to the schedd's "starts on") split in two: to the first
"starts on" line after that cycle's start (the cycle's first decision,
its order's send and the schedd's synced write), and from there (the wait
behind the orders that reached the schedd before this one: the central
manager sends a schedd's orders one after another, each once the last was
answered); and the cycles between split by what kept the machine from
the next step, as the central manager's log tells (each part the whole
wait or 0): the next step's job was queued only after the cycle that saw
the end had started; the cycles between planned the next step as their top
dog (a step of several machines waited for the others); they planned
other top dogs only (the freed machine may have been kept for one); they
planned none.
Prints the mean, median and 90th percentile of each, in milliseconds."""
import bisect
import re
import sys
from collections import defaultdict

STAMP = re.compile(rb"^(\d+\.\d+) \d\d/\d\d \d\d:\d\d:\d\d (.*)$")
RUNS = re.compile(rb"Corv_startd: step (\S+) of \S+ runs on the emulated machine (\S+) for (\d+) s\.")
KEPT = re.compile(rb"Corv_startd: step (\S+): its end is kept until its schedd took it\.")
TO_CM = re.compile(rb"Corv_schedd: step (\S+): JobCompletedCmd to the central manager\.")
SENT = re.compile(rb"Corv_schedd: JobCompletedCmd for step (\S+) sent\.")
STARTS = re.compile(rb"Corv_schedd: step (\S+) of \S+ starts on \d+ machines\.")
HANDED = re.compile(rb"Corv_schedd: step (\S+) handed to the startd on (\S+)\.")
CYCLE = re.compile(rb"Enter Hard::do_dispatching\(\)\. NOW = \d+\. Cycle (\d+) Start\.")
CYCLE_END = re.compile(rb"Do_hard_dispatching_time = \S+ seconds, cumulative = \S+ Cycle (\d+) End\.")
TOP_DOG = re.compile(rb"BF PR: TopDog = (\S+), now = ")
QUEUED = re.compile(rb"Job (\S+) is to be put in jobpath Btree")

HOPS = ["startd keeps", "to the schedd", "to a cycle", "cycles between", "cycle runs", "order to schedd",
        "schedd hands", "startd runs", "end to next start", "(schedd's sent)", "(step's last keep)",
        "(last keep to schedd)", "(step's last start)", "(cycle: to the answer)",
        "(cycle: running one)", "(cycle: end to start)", "(order: cycle's first)",
        "(order: behind others)", "(between: not queued)", "(between: for it)", "(between: for another)",
        "(between: no top dog)"]


def lines(path):
    with open(path, "rb") as f:
        for raw in f:
            m = STAMP.match(raw.rstrip(b"\n"))
            if m:
                yield float(m.group(1)), m.group(2)


def read_startd(root):
    runs = defaultdict(list)   # machine -> [(start, step, seconds)]
    kept = defaultdict(list)   # step -> [stamp]
    for t, text in lines(root + "/StartdLog.stamped"):
        if m := RUNS.search(text):
            runs[m.group(2)].append((t, m.group(1), int(m.group(3))))
        elif m := KEPT.search(text):
            kept[m.group(1)].append(t)
    return runs, kept


def starts_by_step(runs):
    """Step -> the stamps of its "runs on" lines, one per machine and run."""
    starts = defaultdict(list)
    for seq in runs.values():
        for t, step, _ in seq:
            starts[step].append(t)
    return starts


def read_schedd(root):
    to_cm, sent, starts, handed = defaultdict(list), defaultdict(list), defaultdict(list), {}
    for t, text in lines(root + "/ScheddLog.stamped"):
        if m := TO_CM.search(text):
            to_cm[m.group(1)].append(t)
        elif m := SENT.search(text):
            sent[m.group(1)].append(t)
        elif m := STARTS.search(text):
            starts[m.group(1)].append(t)
        elif m := HANDED.search(text):
            handed.setdefault((m.group(1), m.group(2)), t)
    return to_cm, sent, starts, handed


def read_cycles(root):
    """The cycles' starts, in order, each start's end, the steps each
    start's cycle planned as top dogs, and when each job was queued."""
    starts, ends, top_dogs, queued, current = {}, {}, defaultdict(set), {}, None
    for t, text in lines(root + "/NegotiatorLog.stamped"):
        if m := CYCLE.search(text):
            starts[m.group(1)] = current = t
        elif m := CYCLE_END.search(text):
            ends[m.group(1)] = t
        elif (m := TOP_DOG.search(text)) and current is not None:
            top_dogs[current].add(m.group(1))
        elif m := QUEUED.search(text):
            queued.setdefault(m.group(1), t)
    ordered = sorted(starts.values())
    return ordered, {starts[n]: ends.get(n, starts[n]) for n in starts}, top_dogs, queued


def running_cycle_end(cycles, cycle_ends, t):
    """The end of the cycle that started before t and had not ended at t;
    None when no cycle ran at t."""
    k = bisect.bisect_left(cycles, t) - 1
    if k < 0 or cycle_ends[cycles[k]] <= t:
        return None
    return cycle_ends[cycles[k]]


def split_to_cycle(to_cm_at, sent_at, seen, cycles, cycle_ends):
    """The hop to a cycle as its three parts: to the answer, the running
    cycle's rest, and from that cycle's end to the seen cycle's start."""
    answer = min(sent_at, seen)
    running_end = running_cycle_end(cycles, cycle_ends, answer)
    rest_end = answer if running_end is None else min(running_end, seen)
    return [answer - to_cm_at, rest_end - answer, seen - rest_end]


def split_order(cycle_start, order, all_orders):
    """The cycle's start to the schedd's "starts on" line of `order` as its
    two parts: to the first "starts on" line of any step after the cycle's
    start, and from there to this one."""
    first = all_orders[bisect.bisect_left(all_orders, cycle_start)]
    return [first - cycle_start, order - first]


def job_of(step):
    """The job of a step id: the id less its step number."""
    return step.rsplit(b".", 1)[0]


def split_between(seen, starting, nxt, cycles, top_dogs, queued):
    """The cycles between as four parts, all of it in one, by what the
    cycles from the one that saw the end to the one that started `nxt` had
    before them: `nxt`'s job was queued after the first of them started (no
    cycle could have started it sooner), they planned `nxt` as a top dog
    (the machine was kept for it while its other machines were in use),
    they planned other top dogs only (the machine may have been kept for
    one of them), or they planned none (nothing the schedule chose kept
    it)."""
    between = cycles[bisect.bisect_left(cycles, seen):bisect.bisect_left(cycles, starting)]
    planned = set().union(*(top_dogs.get(c, set()) for c in between))
    parts = [0.0] * 4
    if not between:
        return parts
    if queued.get(job_of(nxt), 0.0) > seen:
        cause = 0
    elif nxt in planned:
        cause = 1
    else:
        cause = 2 if planned else 3
    parts[cause] = starting - seen
    return parts


def after(times, t):
    """The first of `times` at or after t."""
    later = [x for x in times if x >= t]
    return min(later) if later else None


def road(end, seconds, step, nxt_start, nxt, machine, data):
    """The hops from `step`'s end on `machine` to `nxt`'s start there; None
    when a line is missing or the next start was not for this end."""
    kept, to_cm, sent, starts, handed, (cycles, cycle_ends, top_dogs, queued), step_starts, all_orders = data
    kept_at = after(kept.get(step, []), end)
    to_cm_at = after(to_cm.get(step, []), end)
    if kept_at is None or to_cm_at is None:
        return None
    sent_at = after(sent.get(step, []), to_cm_at)
    order = after(starts.get(nxt, []), to_cm_at)
    hand = handed.get((nxt, machine))
    if sent_at is None or order is None or hand is None:
        return None
    starting_cycle = cycles[bisect.bisect_right(cycles, order) - 1]
    if starting_cycle < to_cm_at:
        return None
    after_sent = bisect.bisect_left(cycles, sent_at)
    seen = min(starting_cycle, cycles[after_sent]) if after_sent < len(cycles) else starting_cycle
    points = [end, kept_at, to_cm_at, seen, starting_cycle, cycle_ends[starting_cycle], order, hand, nxt_start]
    hops = [b - a for a, b in zip(points, points[1:])]
    last_kept = max((t for t in kept[step] if kept_at <= t <= to_cm_at), default=kept_at)
    start = end - seconds
    last_start = max((t for t in step_starts[step] if start <= t <= end), default=start)
    return hops + [nxt_start - end, sent_at - to_cm_at, last_kept - kept_at, to_cm_at - last_kept,
                   last_start - start] + split_to_cycle(to_cm_at, sent_at, seen, cycles, cycle_ends) + \
        split_order(starting_cycle, order, all_orders) + \
        split_between(seen, starting_cycle, nxt, cycles, top_dogs, queued)


def samples(root):
    """The hops of every end followed by a start on the same machine, each
    a list in the order of HOPS, in seconds; and the machines seen."""
    runs, kept = read_startd(root)
    to_cm, sent, starts, handed = read_schedd(root)
    all_orders = sorted(t for seq in starts.values() for t in seq)
    data = (kept, to_cm, sent, starts, handed, read_cycles(root), starts_by_step(runs), all_orders)
    found = []
    for machine, seq in runs.items():
        seq.sort()
        for (start, step, seconds), (nxt_start, nxt, _) in zip(seq, seq[1:]):
            hops = road(start + seconds, seconds, step, nxt_start, nxt, machine, data)
            if hops:
                found.append(hops)
    return found, len(runs)


def main():
    found, machines = samples(sys.argv[1])
    if not found:
        print("road: no end followed by a start on the same machine")
        return
    print("road: %d ends followed by a start on the same machine, %d machines; milliseconds:" %
          (len(found), machines))
    print("road: %-18s %9s %9s %9s" % ("hop", "mean", "median", "90th"))
    for k, name in enumerate(HOPS):
        values = sorted(s[k] * 1000 for s in found)
        n = len(values)
        print("road: %-18s %9.1f %9.1f %9.1f" % (name, sum(values) / n, values[(n - 1) // 2],
                                                  values[min(n - 1, int(0.9 * n))]))


if __name__ == "__main__":
    main()
