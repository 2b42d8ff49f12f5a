#!/usr/bin/env python3
"""The run check of bench/scale on hand-made schedd logs.

Each case is a mix's node counts, the schedd's lines of a run (in the forms
the schedd logs them) and the faults the check must name, by a word each;
a whole run names none. The mix and the log are read from files, as
run-scale.sh hands them over.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "scale"))
import check_run  # noqa: E402


def handed(job, machine):
    return "12/30 16:12:58 Corv_schedd: step vm.%d.0 handed to the startd on %s." % (job, machine)


def ended(job, how="completed"):
    return "12/30 16:13:00 Corv_schedd: job %d %s; it moved to the history." % (job, how)


def vacated(job, machine):
    return ("12/30 16:13:00 Corv_schedd: the startd on %s no longer runs step vm.%d.0; the step is vacated."
            % (machine, job))


# Job 1 asks for one machine, job 2 for two; the schedd numbered them 1 and 2.
WHOLE = [handed(1, "emu0001"), handed(2, "emu0002"), "12/30 16:12:59 Corv_schedd: an unrelated line.",
         handed(2, "emu0003"), ended(2), ended(1)]

# (what it shows, node counts of the mix, the log's lines, words of the faults named)
CASES = [
    ("a whole run, its jobs ended in another order than they started", [1, 2], WHOLE, []),
    ("the jobs arrived in another order than idx", [2, 1],
     [handed(1, "emu0002"), handed(1, "emu0003"), handed(2, "emu0001"), ended(1), ended(2)], []),
    ("a job never started nor ended", [1, 2, 1], WHOLE, ["never started", "never ended"]),
    ("a step handed twice to one machine", [1, 2], WHOLE + [handed(1, "emu0001")], ["twice to one machine"]),
    ("a wide step started on fewer machines than it asks for", [1, 2],
     [handed(1, "emu0001"), handed(2, "emu0002"), ended(1), ended(2)], ["machine counts"]),
    ("more steps started than the mix has jobs", [1, 2], WHOLE + [handed(3, "emu0004")],
     ["steps started for", "never ended"]),
    ("a job moved to the history twice", [1, 2], WHOLE + [ended(1)], ["history twice"]),
    ("a job that ended removed", [1, 2], WHOLE[:-1] + [ended(1, "removed")], ["other than completed"]),
    ("a job ended that never started", [1, 2],
     [handed(1, "emu0001"), handed(3, "emu0002"), handed(3, "emu0003"), ended(1), ended(2)],
     ["without a start", "never ended"]),
    ("a vacated step", [1, 2], WHOLE[:1] + [vacated(1, "emu0001")] + WHOLE[1:], ["vacated"]),
]


def write(directory, name, lines):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return path


class CheckRunTest(unittest.TestCase):
    def test_hand_made_runs(self):
        with tempfile.TemporaryDirectory() as directory:
            for what, node_counts, lines, words in CASES:
                with self.subTest(what):
                    mix = write(directory, "jobs.tsv", ["# idx\tnodes\tlimit_min\truntime_s  (hand-made)"] +
                                ["%d\t%d\t1\t1" % (i + 1, n) for i, n in enumerate(node_counts)])
                    log = write(directory, "ScheddLog", lines)
                    with open(log) as f:
                        found = check_run.faults(check_run.read_node_counts(mix), check_run.RunLog().read(f))
                    self.assertEqual(len(found), len(words), found)
                    for word, fault in zip(words, found):
                        self.assertIn(word, fault)
                    self.assertEqual(check_run.main(["check_run.py", mix, log]), 1 if words else 0)


if __name__ == "__main__":
    unittest.main()
