"""drux.dask at scale: CSV files converted on a cluster, read back in whole-chunk partitions pruned from the
footers, and written back with to_drux, every step compared with pandas on the same data.

The cluster is a dask.distributed.LocalCluster of two worker processes on 127.0.0.1. Deliberately not
here: the one-partition-per-file reads of test_scan.py.
"""

import random

import pandas
import pytest

import drux

distributed = pytest.importorskip("dask.distributed")
import drux.dask  # noqa: E402  (needs dask)

REGIONS = ["north", "south", "east", "west"]


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as local, distributed.Client(local) as client:
        yield client


@pytest.fixture(scope="module")
def csv_files(tmp_path_factory):
    """Three CSV files of one table; the count column has NA cells, so it converts as text."""
    directory = tmp_path_factory.mktemp("csvs")
    rng = random.Random(21)
    paths = []
    for f in range(3):
        lines = ["id,region,amount,count"]
        for i in range(f * 4000, (f + 1) * 4000):
            count = "NA" if rng.random() < 0.05 else str(rng.randrange(100))
            lines.append(f"{i},{rng.choice(REGIONS)},{rng.randrange(10**5)},{count}")
        path = directory / f"sales-{f}.csv"
        path.write_text("\n".join(lines) + "\n")
        paths.append(path)
    return paths


def reference(csv_files):
    return pandas.concat([pandas.read_csv(path, dtype={"count": "Int64"}, keep_default_na=False, na_values=["NA"])
                          for path in csv_files], ignore_index=True)


def test_convert_read_filter_and_write_back_on_a_cluster(cluster, csv_files, tmp_path):
    expected = reference(csv_files)
    results = drux.dask.convert_csvs(str(csv_files[0].parent / "sales-*.csv"), tmp_path / "drux", types="infer")
    assert [r.rows for r in results] == [4000, 4000, 4000]
    assert sorted(p.name for p in (tmp_path / "drux").iterdir()) == ["sales-0.drux", "sales-1.drux", "sales-2.drux"]

    frame = drux.dask.read_drux(tmp_path / "drux", columns=["id", "count", "region"], filters=[("id", ">=", 7000)],
                                schema={"count": "int64"}, null_values=["NA"])
    assert frame.npartitions == 2                 # the first file's footer rules it out before the graph
    got = frame.compute().reset_index(drop=True)
    want = expected[expected["id"] >= 7000][["id", "count", "region"]].reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, want, check_dtype=False)
    assert str(got["count"].dtype) == "Int64" and got["count"].isna().sum() > 0

    totals = frame.groupby("region")["count"].sum().compute().sort_index()
    assert totals.to_dict() == want.groupby("region")["count"].sum().to_dict()

    back = frame[frame["region"] == "east"][["id", "region"]]
    paths = drux.dask.to_drux(back, tmp_path / "back")
    assert [p.rsplit("/", 1)[1] for p in paths] == ["part.0.drux", "part.1.drux"]
    written = drux.scan(paths).to_pandas()
    pandas.testing.assert_frame_equal(written, want[want["region"] == "east"][["id", "region"]]
                                      .reset_index(drop=True), check_dtype=False)


def test_partitions_are_whole_chunks_pruned_from_the_footers(tmp_path):
    rows = 1000
    for f in range(2):
        drux.write_table(tmp_path / f"p{f}.drux", {"id": list(range(f * rows, (f + 1) * rows)),
                                                    "text": [f"t{i:06d}" for i in range(rows)]}, chunk_rows=100)
    typed = drux._scan.TypedRead(None, None)
    every = drux.dask.plan_partitions(sorted(map(str, tmp_path.glob("*.drux"))), None, None, typed, None)
    assert [(p[1], p[2]) for p in every] == [(0, 10), (0, 10)]           # far below 128 MiB: a file each
    three = drux.dask.plan_partitions(sorted(map(str, tmp_path.glob("*.drux"))), None,
                                      [("id", ">=", 550), ("id", "<", 1250)], typed, 3)
    assert [(p[0].rsplit("/", 1)[1], p[1], p[2]) for p in three] == [
        ("p0.drux", 5, 8), ("p0.drux", 8, 10), ("p1.drux", 0, 3)]
    frame = drux.dask.read_drux(tmp_path, filters=[("id", ">=", 550), ("id", "<", 1250)], chunks_per_partition=3)
    assert frame.npartitions == 3
    assert sorted(frame.compute()["id"]) == list(range(550, 1250))
    nothing = drux.dask.read_drux(tmp_path, filters=[("id", ">", 10**6)])
    assert nothing.npartitions == 1 and len(nothing.compute()) == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda d: drux.dask.read_drux(d / "a.drux", chunks_per_partition=0), ValueError, "chunks_per_partition"),
    (lambda d: drux.dask.read_drux(d / "a.drux", columns=["nope"]), KeyError, "no column 'nope'"),
    (lambda d: drux.dask.convert_csvs(d, d / "out"), ValueError, "not a directory"),
    (lambda d: drux.dask.read_drux([d / "a.drux", d / "odd.drux"]), drux.DruxError, "column 'id' is float in"),
])
def test_bad_dask_requests_are_refused(tmp_path, call, error, message):
    drux.write_table(tmp_path / "a.drux", {"id": [1, 2]})
    drux.write_table(tmp_path / "odd.drux", {"id": [1.5]})
    with pytest.raises(error, match=message):
        call(tmp_path)
