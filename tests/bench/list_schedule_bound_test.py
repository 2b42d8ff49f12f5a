#!/usr/bin/env python3
"""The list-schedule bound of bench/scale on small mixes whose schedule is known by hand.

Each case is a mix file's rows (idx nodes limit_min runtime_s, in the order
the file lists them), the machines, the start of each job in idx order and
the bound. The mixes are read from files, as run-scale.sh hands them over.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "scale"))
import list_schedule_bound as lsb  # noqa: E402

# (what it shows, machines, rows as listed, starts in idx order, bound)
CASES = [
    ("one machine runs them one after the other, each from the end of the one before",
     1, [(1, 1, 1, 3), (2, 1, 1, 4), (3, 1, 1, 5)], [0, 3, 7], 12),
    ("two narrow jobs run side by side",
     2, [(1, 1, 1, 5), (2, 1, 1, 5)], [0, 0], 5),
    ("a narrow job backfills before the wide job that waits ahead of it",
     2, [(1, 1, 1, 10), (2, 2, 1, 1), (3, 1, 1, 5)], [0, 10, 0], 11),
    ("a narrow job that would delay the wide job ahead of it waits for its end",
     2, [(1, 1, 1, 10), (2, 2, 1, 1), (3, 1, 1, 12)], [0, 10, 11], 23),
    ("a job that ends while another runs gives back only its own machines",
     2, [(1, 1, 1, 10), (2, 1, 1, 3), (3, 2, 1, 1)], [0, 0, 10], 11),
    ("a later gap is taken when the whole window is free, and the one before it stays open",
     2, [(1, 2, 1, 2), (2, 1, 1, 10), (3, 2, 1, 3), (4, 1, 1, 11), (5, 1, 1, 5)], [0, 2, 12, 15, 2], 26),
    ("of two jobs that could start at the same time, the lower idx goes first, whatever the file order",
     3, [(3, 2, 1, 1), (1, 3, 1, 10), (2, 2, 1, 10)], [0, 10, 20], 21),
]


def write_mix(directory, rows):
    path = os.path.join(directory, "jobs.tsv")
    with open(path, "w") as f:
        f.write("# idx\tnodes\tlimit_min\truntime_s  (hand-made)\n")
        for row in rows:
            f.write("%d\t%d\t%d\t%d\n" % row)
    return path


class ListScheduleBoundTest(unittest.TestCase):
    def test_hand_made_mixes(self):
        with tempfile.TemporaryDirectory() as directory:
            for what, machines, rows, starts, bound in CASES:
                with self.subTest(what):
                    jobs = lsb.read_jobs(write_mix(directory, rows))
                    self.assertEqual(lsb.list_schedule(machines, jobs), starts)
                    self.assertEqual(lsb.list_schedule_bound(machines, jobs), bound)


if __name__ == "__main__":
    unittest.main()
