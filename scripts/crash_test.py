"""Kills drux writers at random points and checks what a crash leaves on disk.

For each road (convert_csv, write_table, write_arrow, `drux compress`) and
each trial: a target holding an older DRUX file, a child process that
writes a new file over it, and a SIGKILL at a random moment between the
start of its write (after its imports and input) and a little past the time
an undisturbed write takes. Then:
the target must be the old file byte for byte or the complete new one
(`drux verify` passes and its cells are the new cells), and the folder must
hold no other file, neither right after the kill nor after the next write
into it (which sweeps what a named temporary file leaves). The figures per
road go to stdout; the exit status is 1 if any trial broke a rule.

    python scripts/crash_test.py [--trials 100] [--rows 300000] [--roads convert_csv,write_table,...]

Deliberately not here: power loss (only the process dies, so the page
cache survives) and concurrent writers of one target.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

ROADS = ("convert_csv", "write_table", "write_arrow", "drux compress")

# The child: writes `source` (a CSV) to `target` by one road.
CHILD = """
import sys
road, source, target = sys.argv[1:4]
import drux
def go():  # everything before the write is done: the parent's clock starts here
    sys.stdout.write("go\\n")
    sys.stdout.flush()
if road == "convert_csv":
    go()
    drux.convert_csv(source, target, jobs=2)
elif road == "drux compress":
    from drux import cli
    go()
    sys.exit(cli.main(["compress", "--jobs", "2", source, target]))
else:
    import csv
    with open(source, newline="") as f:
        rows = list(csv.reader(f))
    table = {name: [row[i] for row in rows[1:]] for i, name in enumerate(rows[0])}
    if road == "write_table":
        go()
        drux.write_table(target, table)
    else:
        import pyarrow as pa
        table = pa.table(table)
        go()
        drux.write_arrow(target, table)
"""


def make_csv(path: Path, rows: int, seed: int) -> None:
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
    with open(path, "w") as f:
        f.write("id,name,amount,note\n")
        for i in range(rows):
            f.write(f"{i},{rng.choice(words)}{rng.randrange(1000)},{rng.randrange(10**6) / 100},"
                    f"{rng.randbytes(8).hex()}\n")


def cells_digest(path: Path) -> str:
    import drux
    table = drux.read_table(path)
    digest = hashlib.sha256(repr(table.names).encode())
    for column in table.columns:
        digest.update(repr([str(v) for v in column]).encode())
    return digest.hexdigest()


def verify(path: Path) -> bool:
    done = subprocess.run([sys.executable, "-m", "drux", "verify", str(path)], capture_output=True, text=True)
    return done.returncode == 0


def run_child(road: str, source: Path, target: Path) -> subprocess.Popen[bytes]:
    """Starts the writer and returns once it is about to write."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, road, str(source), str(target)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert child.stdout is not None
    child.stdout.readline()
    return child


@dataclass
class Tally:
    trials: int = 0
    old: int = 0             # the target was still the old file
    new: int = 0             # the target was the complete new file
    finished: int = 0        # the child ended before its kill
    broken: list[str] = field(default_factory=list)
    left_after_kill: int = 0  # temporary files right after the kill (swept by the next write)
    left_after_next: int = 0  # temporary files still there after the next write

    def line(self, road: str) -> str:
        return (f"{road:14s} trials {self.trials:4d}  old {self.old:4d}  new {self.new:4d}  "
                f"(finished before the kill {self.finished})  temporary files after the kill "
                f"{self.left_after_kill}, after the next write {self.left_after_next}  broken {len(self.broken)}")


def others(folder: Path, target: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p != target)


def trial_road(road: str, trials: int, work: Path, source: Path, old_source: Path, rng: random.Random,
               log=print) -> Tally:
    import drux

    folder = work / road.replace(" ", "_")
    folder.mkdir()
    target = folder / "out.drux"
    # The old file, its bytes, and the new file's cells and time, from an undisturbed write.
    drux.convert_csv(old_source, target)
    old_bytes = target.read_bytes()
    reference = work / f"{folder.name}.reference.drux"
    child = run_child(road, source, reference)
    start = time.monotonic()
    if child.wait() != 0:
        raise SystemExit(f"{road}: an undisturbed write failed")
    full = time.monotonic() - start
    new_digest = cells_digest(reference)
    tally = Tally()
    for trial in range(trials):
        tally.trials += 1
        target.write_bytes(old_bytes)
        child = run_child(road, source, target)
        try:
            child.wait(timeout=rng.uniform(0.0, full * 1.1))
            tally.finished += 1
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGKILL)
            child.wait()
        left = others(folder, target)
        tally.left_after_kill += len(left)
        data = target.read_bytes()
        if data == old_bytes:
            tally.old += 1
        elif verify(target) and cells_digest(target) == new_digest:
            tally.new += 1
        else:
            tally.broken.append(f"trial {trial}: the target is neither the old file nor the complete new one")
            shutil.copy(target, work / f"broken-{folder.name}-{trial}.drux")
        # The next write into the folder sweeps what the dead writer left.
        drux.write_table(folder / "next.drux", {"a": [trial]})
        (folder / "next.drux").unlink()
        still = others(folder, target)
        if still:
            tally.left_after_next += len(still)
            tally.broken.append(f"trial {trial}: {still} left after the next write")
            for name in still:
                (folder / name).unlink()
    return tally


def run(trials: int, rows: int, roads: list[str], work: Path, seed: int = 1, log=print) -> dict[str, Tally]:
    source, old_source = work / "new.csv", work / "old.csv"
    make_csv(source, rows, seed=seed)
    make_csv(old_source, max(1, rows // 10), seed=seed + 1)
    rng = random.Random(seed)
    tallies = {}
    for road in roads:
        tallies[road] = trial_road(road, trials, work, source, old_source, rng, log)
        log(tallies[road].line(road))
        for problem in tallies[road].broken:
            log(f"  {problem}")
    return tallies


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=100)
    parser.add_argument("--rows", type=int, default=300_000, help="rows of the new CSV (about 40 bytes each)")
    parser.add_argument("--roads", default=",".join(ROADS))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", help="work in this folder (default: a fresh temporary one)")
    args = parser.parse_args()
    roads = [r.strip() for r in args.roads.split(",") if r.strip()]
    unknown = [r for r in roads if r not in ROADS]
    if unknown:
        parser.error(f"unknown roads {unknown}; expected some of {', '.join(ROADS)}")
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        started = time.monotonic()
        tallies = run(args.trials, args.rows, roads, Path(work), args.seed)
        print(f"{sum(t.trials for t in tallies.values())} trials in {time.monotonic() - started:.0f} s")
    return 1 if any(t.broken for t in tallies.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
