#!/usr/bin/env python3
"""Reading a DRUX file into Arrow beside pyarrow reading the same data as Parquet.

Generates the records-profile CSV (bench/make_csv.py), converts it with
drux.convert_csv, and writes the very same table (read back through
drux.scan, one row group per DRUX chunk) as Parquet with zstd, so both files
hold equal columns of equal types. Then each case runs in a process of its
own, timed inside around the read alone, with the peak RSS of the whole
process from os.wait4:

  full scan to a pyarrow Table at one thread and at every core,
  a two-column projection, equality filters on the identifier columns
  `ref` (hex text) and `record_id`, a range of `ref` that no value falls in
  but every chunk's bounds hold (only the filter's column is decoded, then
  nothing), and a RecordBatchReader loop over the whole file.

A baseline process that only imports the libraries gives the RSS floor.

Then the engines: the CSV cut into 8 CSV files, each converted with
types="infer" and read with typed reads of its numeric text columns
(amount, case_count) as one drux.dataset, beside the same typed table written
as 8 Parquet files (pyarrow, zstd, a row group per chunk). DuckDB runs a
selective filter on the sorted record_id, a two-column aggregate and a full
scan over: the drux.dataset (columns and filter pushed down), drux.scan's
stream (read in full, the engine filters), a pyarrow.dataset of the Parquet
files (the same road), and read_parquet; polars runs them over
pl.scan_pyarrow_dataset of both datasets, drux.scan_polars, and
pl.scan_parquet. count_rows() of the dataset is timed with the blocks it read.

    python3 bench/bench_read.py [SIZE] [--scratch DIR] [--jobs N] [--repeat K] [--skip-single]

SIZE defaults to 2G (binary units). Deliberately not here: timed assertions;
the figures are printed for a reader to compare.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROJECTION = ["ref", "amount"]

# Each child gets: format, path, threads, and for the filter case the value.
# It prints the seconds of the read and one line of facts.
CHILD = r"""
import sys, time
fmt, path, threads, case, column, value = sys.argv[1], sys.argv[2], int(sys.argv[3]), *sys.argv[4:7]
import pyarrow as pa, pyarrow.parquet as pq, drux
pa.set_cpu_count(threads); pa.set_io_thread_count(threads)
start = time.perf_counter()
facts = ""
if case == "baseline":
    rows = 0
elif fmt == "drux":
    kwargs = {"jobs": threads}
    if case == "projection": kwargs["columns"] = ["ref", "amount"]
    if case == "filter": kwargs["filters"] = [(column, "==", value)]
    if case == "gap": kwargs["filters"] = [(column, ">", value), (column, "<", value + "\0")]
    scan = drux.scan(path, **kwargs)
    if case == "reader":
        rows = sum(batch.num_rows for batch in pa.RecordBatchReader.from_stream(scan))
    else:
        rows = pa.table(scan).num_rows
    s = scan.stats
    facts = f"blocks read {s['blocks_read']}/{s['blocks_read'] + s['blocks_skipped']}"
else:
    use_threads = threads > 1
    if case == "reader":
        rows = sum(b.num_rows for b in pq.ParquetFile(path).iter_batches(use_threads=use_threads))
    else:
        kwargs = {"use_threads": use_threads}
        if case == "projection": kwargs["columns"] = ["ref", "amount"]
        if case == "filter": kwargs["filters"] = [(column, "==", value)]
        if case == "gap": kwargs["filters"] = [(column, ">", value), (column, "<", value + "\0")]
        rows = pq.read_table(path, **kwargs).num_rows
print(time.perf_counter() - start, rows, facts)
"""

WRITE_PARQUET = r"""
import sys, pyarrow as pa, pyarrow.parquet as pq, drux
reader = pa.RecordBatchReader.from_stream(drux.scan(sys.argv[1]))
with pq.ParquetWriter(sys.argv[2], reader.schema, compression="zstd") as writer:
    for batch in reader:
        writer.write_batch(batch)
"""

# A value of `ref` and one of `record_id` from the middle row of the middle chunk.
PICK_VALUES = r"""
import sys, pyarrow as pa, drux
meta = drux.read_metadata(sys.argv[1])
middle = len(meta["chunks"]) // 2
reader = pa.RecordBatchReader.from_stream(drux.scan(sys.argv[1], columns=["ref", "record_id"]))
for index, batch in enumerate(reader):
    if index == middle:
        print(batch.column(0)[len(batch) // 2].as_py(), batch.column(1)[len(batch) // 2].as_py())
        break
"""


# Each engine child gets: road, the DRUX directory, the Parquet directory,
# query, the record_id low bound. It prints seconds, rows and facts.
ENGINE_CHILD = r"""
import glob, sys, time
road, drux_dir, parquet_dir, query, low = sys.argv[1:6]
import duckdb, polars as pl, pyarrow.dataset as ds, drux
TYPED = {"schema": {"amount": "float64", "case_count": "int64"}, "null_values": ["NA", ""]}
low = int(low)
SQL = {"selective": f"select count(*), sum(amount) from data where record_id >= {low} and record_id < {low + 2000}",
       "aggregate": "select status, sum(amount), count(*) from data group by status",
       "full": "select * from data"}
start = time.perf_counter()
facts = ""
drux_files = sorted(glob.glob(drux_dir + "/*.drux"))
parquet_files = sorted(glob.glob(parquet_dir + "/*.parquet"))
if road == "count_rows":
    data = drux.dataset(drux_files, **TYPED)
    rows = data.count_rows()
    seconds = time.perf_counter() - start
    facts = f"blocks read {data.stats.get('blocks_read', 0)}"
elif road.startswith("duckdb"):
    duckdb.sql("set enable_progress_bar = false")  # it would write to our stdout
    watched = None
    if road == "duckdb drux.dataset":
        data = watched = drux.dataset(drux_files, **TYPED)
    elif road == "duckdb drux.scan stream":
        data = watched = drux.scan(drux_files, **TYPED)
    elif road == "duckdb pyarrow parquet dataset":
        data = ds.dataset(parquet_files, format="parquet")
    text = SQL[query]
    if road == "duckdb read_parquet":
        text = text.replace("from data", f"from read_parquet({parquet_files!r})")
    result = duckdb.sql(text)
    rows = sum(batch.num_rows for batch in result.to_arrow_reader())
    seconds = time.perf_counter() - start
    if watched is not None:
        s = watched.stats
        facts = f"blocks read {s['blocks_read']}/{s['blocks_read'] + s['blocks_skipped']}"
else:
    watched = None
    if road == "polars scan_pyarrow_dataset(drux)":
        watched = drux.dataset(drux_files, **TYPED)
        frame = pl.scan_pyarrow_dataset(watched)
    elif road == "polars drux.scan_polars":
        watched = drux.dataset(drux_files, **TYPED)
        frame = drux.scan_polars(watched)
    elif road == "polars scan_pyarrow_dataset(parquet)":
        frame = pl.scan_pyarrow_dataset(ds.dataset(parquet_files, format="parquet"))
    else:
        frame = pl.scan_parquet(parquet_files)
    if query == "selective":
        frame = frame.filter((pl.col("record_id") >= low) & (pl.col("record_id") < low + 2000)).select(
            pl.len(), pl.col("amount").sum())
    elif query == "aggregate":
        frame = frame.group_by("status").agg(pl.col("amount").sum(), pl.len())
    rows = frame.collect().height
    seconds = time.perf_counter() - start
    if watched is not None:
        # polars may still hold the scan; collecting it settles the counters.
        # A collection here takes about 20 ms with these modules loaded, so it
        # stays out of the timed span.
        import gc
        gc.collect()
        s = watched.stats
        facts = f"blocks read {s.get('blocks_read', 0)}/{s.get('blocks_read', 0) + s.get('blocks_skipped', 0)}"
print(seconds, rows, facts)
"""

# The 8 typed DRUX files and Parquet files of the engines' cases, from the CSV.
MAKE_DATASETS = r"""
import sys, pathlib, pyarrow as pa, pyarrow.parquet as pq, drux
csv_path, drux_dir, parquet_dir = map(pathlib.Path, sys.argv[1:4])
lines = csv_path.read_text().splitlines(keepends=True)
header, body = lines[0], lines[1:]
for d in (drux_dir, parquet_dir):
    d.mkdir(parents=True, exist_ok=True)
step = -(-len(body) // 8)
for i in range(8):
    piece = drux_dir / f"part-{i}.csv"
    piece.write_text(header + "".join(body[i * step:(i + 1) * step]))
    drux.convert_csv(piece, drux_dir / f"part-{i}.drux", types="infer")
    piece.unlink()
    reader = pa.RecordBatchReader.from_stream(drux.scan(drux_dir / f"part-{i}.drux",
        schema={"amount": "float64", "case_count": "int64"}, null_values=["NA", ""]))
    with pq.ParquetWriter(parquet_dir / f"part-{i}.parquet", reader.schema, compression="zstd") as writer:
        for batch in reader:
            writer.write_batch(batch)
"""


def engine_cases(csv_path: Path, scratch: Path, repeat: int) -> None:
    drux_dir = scratch / f"{csv_path.stem}-dataset"
    parquet_dir = scratch / f"{csv_path.stem}-parquet"
    if not (drux_dir / "part-7.drux").exists() or not (parquet_dir / "part-7.parquet").exists():
        subprocess.run([sys.executable, "-c", MAKE_DATASETS, str(csv_path), str(drux_dir), str(parquet_dir)],
                       check=True)
    import drux

    rows = drux.dataset(drux_dir).count_rows()
    low = rows // 2
    print(f"\n8-file dataset: DRUX {sum(p.stat().st_size for p in drux_dir.glob('*.drux')) / 2**20:.0f} MiB, "
          f"Parquet (zstd) {sum(p.stat().st_size for p in parquet_dir.glob('*.parquet')) / 2**20:.0f} MiB, "
          f"{rows} rows; selective: record_id in [{low}, {low + 2000})")
    roads = ["duckdb drux.dataset", "duckdb drux.scan stream", "duckdb pyarrow parquet dataset",
             "duckdb read_parquet", "polars scan_pyarrow_dataset(drux)", "polars drux.scan_polars",
             "polars scan_pyarrow_dataset(parquet)", "polars scan_parquet"]
    print(f"{'road':<40} {'query':<10} {'best s':>8} {'median':>8} {'MiB':>7}  rows  facts")
    for query in ("selective", "aggregate", "full"):
        # Rounds alternate the roads, so a slow spell of the machine falls on all of them.
        runs: dict[str, list[tuple[float, float, int, str]]] = {road: [] for road in roads}
        for _ in range(repeat):
            for road in roads:
                runs[road].append(run_child([road, str(drux_dir), str(parquet_dir), query, str(low)],
                                            scratch / "child.out", script=ENGINE_CHILD))
        for road in roads:
            seconds, rss, count, facts = min(runs[road])
            median = statistics.median(run[0] for run in runs[road])
            print(f"{road:<40} {query:<10} {seconds:8.3f} {median:8.3f} {rss:7.0f}  {count}  {facts}")
    seconds, rss, count, facts = run_child(["count_rows", str(drux_dir), str(parquet_dir), "-", "0"],
                                           scratch / "child.out", script=ENGINE_CHILD)
    print(f"{'drux.dataset count_rows()':<40} {'-':<10} {seconds:8.3f} {rss:7.0f}  {count}  {facts}")


def run_child(args: list[str], out: Path, script: str = CHILD) -> tuple[float, float, int, str]:
    """(seconds of the read, peak RSS MiB, rows, facts) of one child process; its stdout goes to `out`.

    posix_spawn starts the child without copying this process's memory, so
    its peak RSS is its own.
    """
    command = [sys.executable, "-c", script, *args]
    pid = os.posix_spawn(command[0], command, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, str(out), os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                                        0o644)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"child failed: {args}")
    seconds, rows, *facts = out.read_text().splitlines()[-1].split(maxsplit=2)
    return float(seconds), usage.ru_maxrss / 1024.0, int(rows), " ".join(facts).strip()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("size", nargs="?", default="2G")
    parser.add_argument("--scratch", type=Path, default=HERE / "out")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)), help="the 'all threads' count")
    parser.add_argument("--repeat", type=int, default=1, help="runs per case; the fastest is kept")
    parser.add_argument("--skip-single", action="store_true", help="only the engines over the 8-file dataset")
    args = parser.parse_args(argv)
    args.scratch.mkdir(parents=True, exist_ok=True)
    csv_path = args.scratch / f"records-{args.size}.csv"
    drux_path = csv_path.with_suffix(".drux")
    parquet_path = csv_path.with_suffix(".parquet")
    if not csv_path.exists():
        subprocess.run([sys.executable, str(HERE / "make_csv.py"), str(csv_path), args.size, "--profile", "records"],
                       check=True)
    if args.skip_single:
        engine_cases(csv_path, args.scratch, args.repeat)
        return 0
    if not drux_path.exists():
        import drux

        drux.convert_csv(csv_path, drux_path)
    if not parquet_path.exists():
        subprocess.run([sys.executable, "-c", WRITE_PARQUET, str(drux_path), str(parquet_path)], check=True)
    ref, record_id = subprocess.run([sys.executable, "-c", PICK_VALUES, str(drux_path)], check=True,
                                    capture_output=True, text=True).stdout.split()
    print(f"CSV {csv_path.stat().st_size / 2**20:.0f} MiB; DRUX {drux_path.stat().st_size / 2**20:.0f} MiB; "
          f"Parquet (zstd) {parquet_path.stat().st_size / 2**20:.0f} MiB; filters ref == {ref!r}, "
          f"record_id == {record_id!r}")
    # (label, case, threads, filter column, filter value)
    cases = [("baseline (imports only)", "baseline", 1, "", ""), ("full scan, 1 thread", "full", 1, "", ""),
             (f"full scan, {args.jobs} threads", "full", args.jobs, "", ""),
             (f"projection {'+'.join(PROJECTION)}, {args.jobs} threads", "projection", args.jobs, "", ""),
             (f"filter ref ==, {args.jobs} threads", "filter", args.jobs, "ref", ref),
             (f"filter record_id ==, {args.jobs} threads", "filter", args.jobs, "record_id", record_id),
             (f"filter ref in an empty gap, {args.jobs} threads", "gap", args.jobs, "ref", ref),
             (f"RecordBatchReader loop, {args.jobs} threads", "reader", args.jobs, "", "")]
    print(f"{'case':<40} {'DRUX s':>8} {'MiB':>7} {'Parquet s':>10} {'MiB':>7}  rows / DRUX facts")
    for label, case, threads, column, value in cases:
        results = {}
        for fmt, path in (("drux", drux_path), ("parquet", parquet_path)):
            runs = [run_child([fmt, str(path), str(threads), case, column or "-", value or "-"],
                              args.scratch / "child.out")
                    for _ in range(args.repeat)]
            results[fmt] = min(runs)
        d, p = results["drux"], results["parquet"]
        print(f"{label:<40} {d[0]:8.3f} {d[1]:7.0f} {p[0]:10.3f} {p[1]:7.0f}  {d[2]} / {p[2]} {d[3]}")
    engine_cases(csv_path, args.scratch, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
