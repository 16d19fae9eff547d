#!/usr/bin/env python3
"""The drux conversion's CSV roads on one file, runs alternating, side by side.

Every round runs each road once in turn (auto, plain, and the same CSV
compressed when given), so that a burst of load on a shared machine falls
on all the roads alike rather than on one. Each run is a child process (`drux compress`); it prints
MB/s of the plain CSV's size per run, its CPU seconds (every thread; less
moved by other load than the wall clock) and the load average at its start,
then the best and the median of each road and their ratio to "plain".

    python3 bench/csv_roads.py CSV [--jobs 1,2] [--rounds 3] [--compressed CSV.zst ...]
                                   [--python PY] [--before PY] [--scratch DIR]

--before PY adds "auto" and "plain" through another interpreter's drux (an
earlier build), in the same rounds.

Deliberately not here: generating the CSV (bench/make_csv.py, or
compare_peers.py's scratch files) and peers (compare_peers.py).
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHILD = """
import sys
from drux.cli import main
sys.exit(main(["compress", *sys.argv[1:]]))
"""


def run(python: str, args: list[str]) -> tuple[float, float]:
    """Wall seconds and CPU seconds (user and system, all threads) of one child."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([python, "-c", CHILD, *args], check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("csv", type=Path)
    parser.add_argument("--jobs", default="1,2")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--compressed", type=Path, nargs="*", default=[], help="the same CSV, compressed")
    parser.add_argument("--python", default=sys.executable, help="the interpreter with drux installed")
    parser.add_argument("--before", default=None, help="an interpreter with an earlier drux, run beside")
    parser.add_argument("--scratch", type=Path, default=None, help="where the outputs go (default: a temporary dir)")
    options = parser.parse_args()
    size = options.csv.stat().st_size
    now = options.python
    roads = [("auto", now, options.csv, []), ("plain", now, options.csv, ["--plain"])]
    roads += [(f"auto < {path.suffix}", now, path, []) for path in options.compressed]
    if options.before:
        roads += [("auto before", options.before, options.csv, []),
                  ("plain before", options.before, options.csv, ["--plain"])]
    with tempfile.TemporaryDirectory(dir=options.scratch) as scratch:
        out = str(Path(scratch) / "out.drux")
        for jobs in [int(j) for j in options.jobs.split(",")]:
            times: dict[str, list[float]] = {name: [] for name, _, _, _ in roads}
            cpu_times: dict[str, list[float]] = {name: [] for name, _, _, _ in roads}
            for round_ in range(options.rounds):
                for name, python, path, extra in roads:
                    load = os.getloadavg()[0]
                    seconds, cpu = run(python, [str(path), out, "--jobs", str(jobs), *extra])
                    times[name].append(seconds)
                    cpu_times[name].append(cpu)
                    print(f"jobs {jobs} round {round_ + 1} {name:<12} {size / seconds / 1e6:7.1f} MB/s"
                          f"  {cpu:6.1f} CPU s  (load {load:.2f})", flush=True)
            plain_best = min(times["plain"])
            plain_median = statistics.median(times["plain"])
            for name, _, _, _ in roads:
                best, median = min(times[name]), statistics.median(times[name])
                cpu = statistics.median(cpu_times[name])
                print(f"jobs {jobs} {name:<12} best {size / best / 1e6:7.1f} MB/s ({plain_best / best:6.1%} of plain)"
                      f"  median {size / median / 1e6:7.1f} MB/s ({plain_median / median:6.1%} of plain)"
                      f"  median CPU {cpu:6.1f} s ({statistics.median(cpu_times['plain']) / cpu:6.1%} of plain's rate)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
