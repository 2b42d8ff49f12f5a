#!/usr/bin/env python3
"""The road from a step's end to the next start (bench/scale/road_latency.py)
on hand-made stamped logs.

One machine ends a step and starts the next; every hop of the road takes a
length of its own, so a hop measured between the wrong two lines shows as
a wrong figure. The cases change one thing each about the same run: what
the hops must come to, or that the end yields no road at all.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "scale"))
import road_latency  # noqa: E402


def line(t, text):
    return "%.6f 12/30 19:00:00 %s" % (t, text)


def startd_lines(second_machine_start=101.065, two_machines=False):
    lines = [
        line(100.000, "Corv_startd: step vm.1.0 of root runs on the emulated machine emu0001 for 1 s."),
        # Another machine's step ends at the same time and is kept sooner.
        line(100.000, "Corv_startd: step vm.9.0 of root runs on the emulated machine emu0002 for 1 s."),
        line(101.002, "Corv_startd: step vm.9.0: its end is kept until its schedd took it."),
        line(101.010, "Corv_startd: step vm.1.0: its end is kept until its schedd took it."),
        line(101.010, "Corv_startd: step vm.1.0: exited 0"),
        line(second_machine_start, "Corv_startd: step vm.2.0 of root runs on the emulated machine emu0001 for 1 s."),
    ]
    if two_machines:
        # The step runs on emu0002 too, started later there and kept last.
        lines += [
            line(100.004, "Corv_startd: step vm.1.0 of root runs on the emulated machine emu0002 for 1 s."),
            line(101.022, "Corv_startd: step vm.1.0: its end is kept until its schedd took it."),
        ]
    return sorted(lines, key=lambda text: float(text.split()[0]))


def schedd_lines(sent=101.031, order=101.064, order_ahead=None):
    ahead = []
    if order_ahead is not None:
        # Another step's order of the same cycle, answered before this one's.
        ahead = [line(order_ahead, "Corv_schedd: step vm.3.0 of root starts on 4 machines.")]
    return sorted(ahead + [
        line(100.500, "Corv_schedd: step vm.2.0 of root starts on 1 machines."),   # an earlier start, undone
        line(101.030, "Corv_schedd: step vm.1.0: JobCompletedCmd to the central manager."),
        line(sent, "Corv_schedd: JobCompletedCmd for step vm.1.0 sent."),
        line(order, "Corv_schedd: step vm.2.0 of root starts on 1 machines."),
        line(101.066, "Corv_schedd: step vm.2.0 handed to the startd on emu0001."),
    ], key=lambda text: float(text.split()[0]))


def cycle(n, start, end):
    return [line(start, "CV: Enter Hard::do_dispatching(). NOW = 101. Cycle %d Start." % n),
            line(end, "CV: Do_hard_dispatching_time = 0.001 seconds, cumulative = 0.1 Cycle %d End." % n)]


def top_dog(t, step):
    return line(t, "BF PR: TopDog = %s, now = 101, future = 102, VS = 1" % step)


def queued(t, job):
    return line(t, "Job %s is to be put in jobpath Btree" % job)


def by_time(lines):
    return sorted(lines, key=lambda text: float(text.split()[0]))


# Cycle 5 ran before the end reached the schedd, 6 was the first to see it,
# 7 started the next step.
CYCLES = cycle(5, 101.020, 101.025) + cycle(6, 101.034, 101.040) + cycle(7, 101.050, 101.058)

# The hops in the order of road_latency.HOPS, in milliseconds: the 16 ms of
# cycles between are the last part's, no cycle between planned a top dog.
ROAD = [10, 20, 4, 16, 8, 6, 2, -1, 65, 1, 0, 20, 0, 1, 0, 3, 14, 0, 0, 0, 0, 16]
NO_CYCLE_BETWEEN = [0, 0, 0, 0]

# (what it shows, startd lines, schedd lines, negotiator lines, the hops or None for no road)
CASES = [
    ("the whole road, hop by hop", startd_lines(), schedd_lines(), CYCLES, ROAD),
    ("the cycle that started the next step saw the end before the schedd logged it sent",
     startd_lines(), schedd_lines(sent=101.055), CYCLES + cycle(8, 101.070, 101.075),
     [10, 20, 20, 0, 8, 6, 2, -1, 65, 25, 0, 20, 0, 20, 0, 0, 14, 0] + NO_CYCLE_BETWEEN),
    ("the central manager answered while cycle 6 ran: the hop to a cycle waits for its end, then for 7",
     startd_lines(), schedd_lines(sent=101.037), CYCLES,
     [10, 20, 20, 0, 8, 6, 2, -1, 65, 7, 0, 20, 0, 7, 3, 10, 14, 0] + NO_CYCLE_BETWEEN),
    ("a step of two machines: the hop to the schedd waits for the later machine's keep",
     startd_lines(two_machines=True), schedd_lines(), CYCLES,
     [10, 20, 4, 16, 8, 6, 2, -1, 65, 1, 12, 8, 4, 1, 0, 3, 14, 0, 0, 0, 0, 16]),
    ("another step's order of the same cycle reached the schedd first: this one waited behind it",
     startd_lines(), schedd_lines(order_ahead=101.056), CYCLES, ROAD[:16] + [6, 8] + ROAD[18:]),
    ("cycle 6 planned the next step as its top dog: the cycles between were its wait for its other machines",
     startd_lines(), schedd_lines(), by_time(CYCLES + [top_dog(101.036, "vm.2.0")]), ROAD[:18] + [0, 16, 0, 0]),
    ("cycle 6 planned another step as its top dog, which may have kept the machine",
     startd_lines(), schedd_lines(), by_time(CYCLES + [top_dog(101.036, "vm.3.0")]), ROAD[:18] + [0, 0, 16, 0]),
    ("the cycle that started the next step planned a top dog: none between",
     startd_lines(), schedd_lines(), by_time(CYCLES + [top_dog(101.052, "vm.3.0")]), ROAD),
    ("the next step's job was queued only after cycle 6 had started",
     startd_lines(), schedd_lines(), by_time(CYCLES + [queued(101.045, "vm.2"), top_dog(101.036, "vm.2.0")]),
     ROAD[:18] + [16, 0, 0, 0]),
    ("the next step's job was queued before the end: its queueing explains nothing",
     startd_lines(), schedd_lines(), by_time(CYCLES + [queued(100.200, "vm.2")]), ROAD),
    ("the schedd never logged the end sent", startd_lines(), schedd_lines()[:2] + schedd_lines()[3:], CYCLES, None),
    ("the next step was started by a cycle that began before the end reached the schedd",
     startd_lines(), schedd_lines(order=101.032), CYCLES[:2], None),
]


def write(directory, name, lines):
    with open(os.path.join(directory, name), "w") as f:
        f.write("".join(text + "\n" for text in lines))


class RoadLatency(unittest.TestCase):
    def test_hand_made_runs(self):
        for name, startd, schedd, negotiator, hops in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write(root, "StartdLog.stamped", startd)
                write(root, "ScheddLog.stamped", schedd)
                write(root, "NegotiatorLog.stamped", negotiator)
                found, machines = road_latency.samples(root)
                self.assertEqual(machines, 2)
                if hops is None:
                    self.assertEqual(found, [])
                    continue
                self.assertEqual(len(found), 1)
                self.assertEqual([round(h * 1000, 3) for h in found[0]], hops)
                self.assertEqual(len(found[0]), len(road_latency.HOPS))


if __name__ == "__main__":
    unittest.main()
