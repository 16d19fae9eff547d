#!/usr/bin/env python3
"""CSV to a compact columnar file: DRUX beside the tools people use instead.

Generates (once, then reuses) a realistic CSV of the given size with
bench/make_csv.py's records profile -- 19 columns of integers and floats
with NA cells, short repeated codes, identifiers, ISO timestamps and free
text -- and converts it with each tool in a child process of its own, at
one thread and at every core, side by side in one run:

  compress_csv            drux_fileformat.compress_csv (always one thread)
  drux compress --jobs N  the threaded conversion (drux.convert_csv): every column
                          as text at --level exact, fast and max, and --types infer
  pyarrow                 streaming CSV reader into a Parquet writer (zstd)
  polars                  scan_csv(...).sink_parquet (zstd)
  duckdb                  COPY (read_csv) TO parquet (zstd)
  zstd -3 -T N            the bytes alone, no columns

The same CSV compressed as .gz (gzip -6) and .zst (zstd -3, with its
checksum) is then read by drux compress, pyarrow, polars and DuckDB, each
decompressing it itself (polars reads a compressed file whole, with
read_csv); these rows' MB/s are of the plain CSV's size, so they compare
with the plain rows directly. --inputs plain,gz,zst chooses the inputs and
--tools A,B keeps the tools whose names contain A or B.

With --profile quoted the same records gain a quoted free-text column with
commas, doubled quotes and line breaks in about a tenth of its cells; then
drux compress (csv="auto", at --level exact and fast) runs beside pyarrow
(newlines_in_values=True), polars and duckdb, and "drux compress --plain"
is left out (it cannot read quotes). On the records profile "drux compress"
(csv="auto") runs beside "drux compress --plain" (compress_csv's rules), to
show what sniffing and the record cutter cost.

A peer that is not installed is left out. For each run it prints MB/s of
CSV (wall clock), output size / CSV size and the child's peak resident
memory (os.wait4), then writes the table as Markdown and, with matplotlib,
as a bar chart. The peers are benchmark tools only; nothing in the package
or its tests needs them.

    python3 bench/compare_peers.py [SIZE] [--scratch DIR] [--out DIR] [--jobs 1,16] [--repeat 1]
                                   [--inputs plain,gz,zst] [--tools drux,pyarrow] [--profile records|quoted]
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_csv  # noqa: E402


@dataclass
class Run:
    tool: str
    threads: int
    seconds: float
    output_bytes: int
    peak_rss_mib: float
    median_seconds: float = 0.0


# Each child gets: CSV path, output path, thread count.
CHILDREN = {
    "compress_csv": ("drux_fileformat", """
import sys, drux_fileformat
drux_fileformat.compress_csv(sys.argv[1], sys.argv[2])
"""),
    "drux compress": ("drux", """
import sys
from drux.cli import main
sys.exit(main(["compress", sys.argv[1], sys.argv[2], "--jobs", sys.argv[3]]))
"""),
    "drux compress --plain": ("drux", """
import sys
from drux.cli import main
sys.exit(main(["compress", sys.argv[1], sys.argv[2], "--jobs", sys.argv[3], "--plain"]))
"""),
    "drux compress --level fast": ("drux", """
import sys
from drux.cli import main
sys.exit(main(["compress", sys.argv[1], sys.argv[2], "--jobs", sys.argv[3], "--level", "fast"]))
"""),
    "drux compress --level max": ("drux", """
import sys
from drux.cli import main
sys.exit(main(["compress", sys.argv[1], sys.argv[2], "--jobs", sys.argv[3], "--level", "max"]))
"""),
    "drux compress --types infer": ("drux", """
import sys
from drux.cli import main
sys.exit(main(["compress", sys.argv[1], sys.argv[2], "--jobs", sys.argv[3], "--types", "infer"]))
"""),
    "pyarrow (parquet, zstd)": ("pyarrow", """
import sys
import pyarrow as pa, pyarrow.csv as pc, pyarrow.parquet as pq
threads = int(sys.argv[3])
pa.set_cpu_count(threads); pa.set_io_thread_count(threads)
reader = pc.open_csv(sys.argv[1], read_options=pc.ReadOptions(use_threads=threads > 1, block_size=16 << 20),
                     parse_options=pc.ParseOptions(newlines_in_values=True))
with pq.ParquetWriter(sys.argv[2], reader.schema, compression="zstd") as writer:
    for batch in reader:
        writer.write_batch(batch)
"""),
    "polars (parquet, zstd)": ("polars", """
import os, sys
os.environ["POLARS_MAX_THREADS"] = sys.argv[3]
import polars as pl
pl.scan_csv(sys.argv[1], infer_schema_length=10000).sink_parquet(sys.argv[2], compression="zstd")
"""),
    "duckdb (parquet, zstd)": ("duckdb", """
import sys, duckdb
con = duckdb.connect()
con.execute(f"SET threads = {int(sys.argv[3])}")
con.execute("COPY (SELECT * FROM read_csv(?)) TO '" + sys.argv[2].replace("'", "''") +
            "' (FORMAT parquet, COMPRESSION zstd)", [sys.argv[1]])
"""),
}

# polars streams only a plain CSV; a compressed one it reads whole.
POLARS_COMPRESSED = """
import os, sys
os.environ["POLARS_MAX_THREADS"] = sys.argv[3]
import polars as pl
pl.read_csv(sys.argv[1], infer_schema_length=10000).write_parquet(sys.argv[2], compression="zstd")
"""

# The tools that read a compressed CSV themselves.
COMPRESSED_READERS = ["drux compress", "drux compress --types infer", "pyarrow (parquet, zstd)", "polars (parquet, zstd)", "duckdb (parquet, zstd)"]

ONE_THREAD_ONLY = {"compress_csv"}
# What reads quoted text with line breaks at all.
QUOTED_TOOLS = {"drux compress", "drux compress --level fast", "pyarrow (parquet, zstd)",
                "polars (parquet, zstd)", "duckdb (parquet, zstd)"}
# Too slow to be worth a single-threaded run at the sizes this is meant for.
ALL_THREADS_ONLY = {"drux compress --level max"}


def run_child(command: list[str], log: Path) -> tuple[float, float, int]:
    """(wall seconds, peak RSS in MiB, exit status) of one child process.

    posix_spawn starts the child without copying this process's memory, so
    the child's peak RSS is its own, not this script's.
    """
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, str(log), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    start = time.perf_counter()
    pid = os.posix_spawnp(command[0], command, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        print(f"  failed ({code}): {' '.join(command[:3])}...\n{log.read_text(errors='replace')[-2000:]}",
              file=sys.stderr)
    return seconds, usage.ru_maxrss / 1024.0, code


def available(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


def compressed_copy(csv_path: Path, suffix: str) -> Path | None:
    """The CSV as .gz or .zst beside it, made once; None when no compressor is at hand."""
    path = csv_path.with_name(csv_path.name + suffix)
    if path.exists():
        return path
    print(f"compressing {path}", file=sys.stderr)
    if suffix == ".gz":
        with open(path, "wb") as out:
            subprocess.run(["gzip", "-6", "-c", str(csv_path)], stdout=out, check=True)
    elif shutil.which("zstd"):
        subprocess.run(["zstd", "-q", "-3", "--check", str(csv_path), "-o", str(path)], check=True)
    elif available("zstandard"):
        import zstandard
        with open(csv_path, "rb") as source, open(path, "wb") as out:
            zstandard.ZstdCompressor(level=3, write_checksum=True).copy_stream(source, out)
    else:
        return None
    return path


def quote_records(source: Path, target: Path, seed: int) -> None:
    """The records CSV with a quoted "comment" column: commas, doubled quotes and a line break in a tenth of it."""
    import random
    rng = random.Random(seed)
    words = ["alpha", "bravo", "delta", "echo", "gamma", "kilo", "lima", "sierra", "tango", "zulu"]
    with open(source, encoding="utf-8", newline="") as src, open(target, "w", encoding="utf-8", newline="") as out:
        out.write(src.readline().rstrip("\n") + ",comment\n")
        for line in src:
            text = " ".join(rng.choice(words) for _ in range(rng.randrange(2, 8)))
            if rng.random() < 0.1:
                text = f'{text}, said "{rng.choice(words)}"\nthen {rng.choice(words)}'
            out.write(line.rstrip("\n") + ',"' + text.replace('"', '""') + '"\n')


def measure(csv_path: Path, scratch: Path, thread_counts: list[int], repeat: int, inputs: list[str],
            wanted: list[str] | None, profile: str = "records") -> list[Run]:
    runs = []
    tools: list[tuple[str, int, list[str], Path]] = []
    keep = (lambda tool: any(w in tool for w in wanted)) if wanted else (lambda tool: True)
    for threads in thread_counts:
        for tool, (module, code) in CHILDREN.items() if "plain" in inputs else []:
            if profile == "quoted" and tool not in QUOTED_TOOLS:
                continue
            if tool in ONE_THREAD_ONLY and threads != thread_counts[0]:
                continue
            if tool in ALL_THREADS_ONLY and threads != thread_counts[-1]:
                continue
            if not keep(tool):
                continue
            if not available(module):
                print(f"  {tool}: {module} not installed, left out", file=sys.stderr)
                continue
            out = scratch / f"out_{len(tools)}"
            tools.append((tool, 1 if tool in ONE_THREAD_ONLY else threads,
                          [sys.executable, "-c", code, str(csv_path), str(out), str(threads)], out))
        if "plain" in inputs and shutil.which("zstd") and keep("zstd -3") and profile == "records":
            out = scratch / f"out_{len(tools)}.zst"
            tools.append(("zstd -3", threads,
                          ["zstd", "-q", "-f", "-3", f"-T{threads}", str(csv_path), "-o", str(out)], out))
        for suffix in [f".{name}" for name in inputs if name != "plain"]:
            packed = compressed_copy(csv_path, suffix)
            if packed is None:
                print(f"  {suffix}: no compressor, left out", file=sys.stderr)
                continue
            for tool in COMPRESSED_READERS:
                module, code = CHILDREN[tool]
                if not keep(tool) or not available(module):
                    continue
                if tool.startswith("polars"):
                    code = POLARS_COMPRESSED
                out = scratch / f"out_{len(tools)}"
                tools.append((f"{tool} < {suffix}", threads,
                              [sys.executable, "-c", code, str(packed), str(out), str(threads)], out))
    # Round after round of every tool, not one tool's repeats in a row: this
    # machine's speed drifts over minutes, and a drift then falls on every
    # tool alike instead of on whichever ran during it.
    times: list[list[float]] = [[] for _ in tools]
    best: list[Run | None] = [None] * len(tools)
    failed: set[int] = set()
    for round_ in range(repeat):
        for i, (tool, threads, command, out) in enumerate(tools):
            if i in failed:
                continue
            seconds, rss, code = run_child(command, scratch / "child.log")
            if code != 0:
                failed.add(i)
                continue
            run = Run(tool, threads, seconds, out.stat().st_size, rss)
            out.unlink()
            times[i].append(seconds)
            kept = best[i]
            if kept is None or seconds < kept.seconds:
                best[i] = run
            print(f"  round {round_ + 1}: {tool:<34} {threads:>3} threads  {fmt_row(run, csv_path.stat().st_size)}",
                  file=sys.stderr)
    for i, fastest in enumerate(best):
        if fastest is not None and i not in failed:
            fastest.median_seconds = statistics.median(times[i])
            runs.append(fastest)
    return runs


def fmt_row(run: Run, csv_size: int) -> str:
    return f"{csv_size / run.seconds / 1e6:8.1f} MB/s  {run.output_bytes / csv_size:6.3f}  {run.peak_rss_mib:8.1f} MiB"


def markdown(runs: list[Run], csv_size: int, description: str) -> str:
    lines = [description, "",
             "| tool | threads | MB/s of CSV, best | MB/s, median | output / input | peak RSS (MiB) |",
             "|---|---:|---:|---:|---:|---:|"]
    for run in runs:
        lines.append(f"| {run.tool} | {run.threads} | {csv_size / run.seconds / 1e6:.1f} | "
                     f"{csv_size / (run.median_seconds or run.seconds) / 1e6:.1f} | "
                     f"{run.output_bytes / csv_size:.3f} | {run.peak_rss_mib:.1f} |")
    return "\n".join(lines) + "\n"


def chart(runs: list[Run], csv_size: int, path: Path, title: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    labels = [f"{run.tool}\n{run.threads} thr" for run in runs]
    fig, axes = plt.subplots(1, 3, figsize=(15, 0.45 * len(runs) + 1.6), sharey=True)
    values = [
        ("MB/s of CSV (more is better)", [csv_size / run.seconds / 1e6 for run in runs]),
        ("output / input (less is better)", [run.output_bytes / csv_size for run in runs]),
        ("peak RSS, MiB (less is better)", [run.peak_rss_mib for run in runs]),
    ]
    colours = ["#2b6cb0" if run.tool.startswith(("drux", "compress_csv")) else "#a0aec0" for run in runs]
    for axis, (name, data) in zip(axes, values):
        axis.barh(range(len(runs)), data, color=colours)
        axis.set_title(name, fontsize=10)
        for i, value in enumerate(data):
            axis.text(value, i, f" {value:.3g}", va="center", fontsize=8)
        axis.margins(x=0.25)
    axes[0].set_yticks(range(len(runs)), labels, fontsize=8)
    axes[0].invert_yaxis()
    fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("size", nargs="?", default="1G", help="CSV size, binary units (default 1G)")
    parser.add_argument("--scratch", type=Path, default=HERE / "out", help="where the CSV and outputs go")
    parser.add_argument("--out", type=Path, default=HERE / "results", help="where the table and chart go")
    parser.add_argument("--jobs", default=None, help="thread counts, e.g. 1,16 (default: 1 and every core)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="rounds, each running every tool once; the fastest run and the median are kept")
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--inputs", default="plain,gz,zst", help="the CSV as plain, gz and/or zst")
    parser.add_argument("--tools", default=None, help="only tools whose names contain one of these (comma-separated)")
    parser.add_argument("--profile", choices=["records", "quoted"], default="records",
                        help="records: today's table; quoted: with a quoted free-text column holding line breaks")
    args = parser.parse_args(argv)

    cores = len(os.sched_getaffinity(0))
    thread_counts = [int(n) for n in args.jobs.split(",")] if args.jobs else sorted({1, cores})
    args.scratch.mkdir(parents=True, exist_ok=True)
    args.out.mkdir(parents=True, exist_ok=True)
    csv_path = args.scratch / f"records_{args.size}_seed{args.seed}.csv"
    if not csv_path.exists():
        print(f"generating {csv_path}", file=sys.stderr)
        # In a child, so this process stays small.
        subprocess.run([sys.executable, str(HERE / "make_csv.py"), str(csv_path), args.size, "--seed", str(args.seed),
                        "--profile", "records"], check=True)
    if args.profile == "quoted":
        quoted_path = args.scratch / f"quoted_{args.size}_seed{args.seed}.csv"
        if not quoted_path.exists():
            print(f"generating {quoted_path}", file=sys.stderr)
            quote_records(csv_path, quoted_path, args.seed)
        csv_path = quoted_path
    csv_size = csv_path.stat().st_size

    runs = measure(csv_path, args.scratch, thread_counts, args.repeat, args.inputs.split(","),
                   args.tools.split(",") if args.tools else None, args.profile)
    shape = "records CSV (19 columns)" if args.profile == "records" else "quoted records CSV (20 columns)"
    description = (f"{csv_size / 1e9:.2f} GB {shape}, {cores} cores "
                   f"({os.uname().machine}), {args.repeat} alternating rounds, {time.strftime('%Y-%m-%d')}")
    table = markdown(runs, csv_size, description)
    print(table)
    name = "compare_peers" if args.profile == "records" else "compare_peers_quoted"
    (args.out / f"{name}.md").write_text(table)
    if chart(runs, csv_size, args.out / f"{name}.png", description):
        print(f"chart: {args.out / f'{name}.png'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
