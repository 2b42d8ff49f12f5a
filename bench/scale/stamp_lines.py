#!/usr/bin/env python3
"""Follows a log from its first line on and writes each line to OUT after
the wall-clock time (seconds since the epoch, microseconds) it was read at.
The daemons' logs stamp whole seconds; they flush every line, so a
follower that looks for more every half millisecond gives each line the
time it was written to within about a millisecond.
    stamp_lines.py LOG OUT"""
import os
import sys
import time


def follow(path, out):
    while not os.path.exists(path):
        time.sleep(0.01)
    with open(path, "rb") as log:
        partial = b""
        while True:
            chunk = log.readline()
            if not chunk:
                time.sleep(0.0005)
                continue
            partial += chunk
            if not partial.endswith(b"\n"):
                continue
            out.write(b"%.6f " % time.time() + partial)
            out.flush()
            partial = b""


def main():
    with open(sys.argv[2], "wb") as out:
        follow(sys.argv[1], out)


if __name__ == "__main__":
    main()
