#!/usr/bin/env python3
"""drux export to CSV, Parquet and Arrow IPC: time and peak memory beside a whole-table read.

Generates the records-profile CSV (bench/make_csv.py), converts it with
``types="infer"``, then runs each case in a process of its own and prints its
seconds and the peak RSS of the whole process (os.wait4): ``drux export`` to
each format, and for contrast ``drux.scan(...).to_arrow()``, which holds the
whole table at once. Export streams one chunk at a time, so its peak should
stay near the baseline (a process that only imports the libraries) however
large the file.

    python3 bench/bench_export.py [SIZE] [--scratch DIR]

SIZE defaults to 256M (binary units). Deliberately not here: timed
assertions; the figures are printed for a reader to compare.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

CASES = {
    "baseline (imports only)": "import drux, pyarrow, pyarrow.parquet",
    "scan to_arrow (whole table)": "import drux, sys; drux.scan(sys.argv[1]).to_arrow()",
    "export csv": "import drux, sys; drux.export(sys.argv[1], sys.argv[2] + '.csv')",
    "export parquet": "import drux, sys; drux.export(sys.argv[1], sys.argv[2] + '.parquet')",
    "export arrow": "import drux, sys; drux.export(sys.argv[1], sys.argv[2] + '.arrow')",
}


def run_case(code: str, drux_path: Path, out_stem: Path) -> tuple[float, float]:
    start = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-c", code, str(drux_path), str(out_stem)])
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"case failed with status {status}: {code}")
    return seconds, usage.ru_maxrss / 1024  # KiB on Linux


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("size", nargs="?", default="256M")
    parser.add_argument("--scratch", default=str(HERE.parent / "build" / "bench_export"))
    args = parser.parse_args()
    scratch = Path(args.scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    csv_path = scratch / f"records_{args.size}.csv"
    if not csv_path.exists():
        subprocess.run([sys.executable, str(HERE / "make_csv.py"), str(csv_path), args.size, "--profile", "records"],
                       check=True)
    drux_path = scratch / f"records_{args.size}.drux"
    if not drux_path.exists():
        import drux

        drux.convert_csv(str(csv_path), str(drux_path), types="infer")
    print(f"{drux_path.name}: {drux_path.stat().st_size / 2**20:.1f} MiB DRUX from "
          f"{csv_path.stat().st_size / 2**20:.1f} MiB CSV")
    print(f"| case | seconds | peak RSS (MiB) | output (MiB) |\n|---|---:|---:|---:|")
    for name, code in CASES.items():
        stem = scratch / "out"
        seconds, peak = run_case(code, drux_path, stem)
        suffix = name.split()[-1] if name.startswith("export") else None
        output = f"{(stem.with_suffix('.' + suffix)).stat().st_size / 2**20:.1f}" if suffix else "-"
        print(f"| {name} | {seconds:.2f} | {peak:.1f} | {output} |")


if __name__ == "__main__":
    main()
