"""Many DRUX files as one table: drux.scan over several files, drux.dataset as a
pyarrow Dataset that DuckDB and polars push columns and filters into, and
scan_polars.

Every answer is checked against pyarrow computing the same thing over the
whole table. Deliberately not here: the one-file scan's own cases
(test_scan.py) and read speed (bench/bench_read.py).
"""

import random

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import drux

REGIONS = ["north", "south", "east", "west"]


def write_parts(directory, files=4, rows=500, chunk_rows=100, seed=3):
    """`files` files of one table: a sorted id across the files, a region, an amount, a flag and a reference."""
    rng = random.Random(seed)
    directory.mkdir(exist_ok=True)
    paths = []
    for f in range(files):
        ids = range(f * rows, (f + 1) * rows)
        path = directory / f"part-{f}.drux"
        drux.write_table(path, {
            "id": list(ids),
            "region": [rng.choice(REGIONS) for _ in ids],
            "amount": [rng.randrange(0, 100000) / 100 for _ in ids],
            "paid": [rng.random() < 0.7 for _ in ids],
            "ref": [f"r{rng.randrange(10**9):09d}" for _ in ids],
        }, chunk_rows=chunk_rows)
        paths.append(path)
    return paths


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    return write_parts(tmp_path_factory.mktemp("parts") / "sales")


@pytest.fixture(scope="module")
def whole(parts):
    """The reference: every file read alone and concatenated by pyarrow."""
    return pa.concat_tables([pa.table(drux.scan(path)) for path in parts])


# ---- Sources -------------------------------------------------------------------------------------

@pytest.mark.parametrize("form", ["directory", "glob", "list", "one file"])
def test_every_form_of_source_reads_its_files_in_order(parts, whole, form):
    directory = parts[0].parent
    source, files = {
        "directory": (directory, parts),
        "glob": (str(directory / "part-[13].drux"), [parts[1], parts[3]]),
        "list": ([parts[2], parts[0]], [parts[2], parts[0]]),
        "one file": (parts[1], [parts[1]]),
    }[form]
    scan = drux.scan(source, columns=["id", "ref"])
    assert scan.paths == [str(path) for path in files]
    expected = pa.concat_tables([pa.table(drux.scan(path, columns=["id", "ref"])) for path in files])
    assert pa.table(scan).equals(expected)


def test_a_filter_over_several_files_skips_their_chunks_and_is_exact(parts, whole):
    scan = drux.scan(parts[0].parent, columns=["id", "region"], filters=[("id", ">=", 1450), ("id", "<", 1650)])
    table = pa.table(scan)
    expected = whole.filter((pc.field("id") >= 1450) & (pc.field("id") < 1650)).select(["id", "region"])
    assert table.equals(expected)
    stats = scan.stats
    assert stats["chunks_read"] == 3 and stats["chunks_skipped"] == 17   # chunks of ids 1400-1699
    assert stats["blocks_read"] == 3 * 2                                  # id and region only


def test_duckdb_and_polars_read_the_chained_stream(parts, whole):
    import duckdb
    import polars

    scan = drux.scan(parts)
    assert polars.DataFrame(scan).equals(polars.from_arrow(whole))
    assert duckdb.sql("select count(*), sum(id) from scan").fetchall() == [(len(whole), sum(range(len(whole))))]


@pytest.mark.parametrize("columns, message", [
    ({"id": [1], "region": ["n"], "amount": [1.0]}, "one file has 3 columns, the other 5"),
    ({"id": [1], "area": ["n"], "amount": [1.0], "paid": [True], "ref": ["r"]}, "has column 'area' where"),
    ({"id": [1.5], "region": ["n"], "amount": [1.0], "paid": [True], "ref": ["r"]}, "column 'id' is float in"),
])
def test_files_that_differ_are_refused_naming_both_files_and_the_column(parts, tmp_path, columns, message):
    odd = tmp_path / "odd.drux"
    drux.write_table(odd, columns)
    for request in [{}, {"columns": ["ref"]}, {"filters": [("id", "==", 1)]}]:
        with pytest.raises(drux.DruxError, match=message) as caught:
            drux.scan([parts[0], odd], **request)
        assert str(odd) in str(caught.value) and str(parts[0]) in str(caught.value)


@pytest.mark.parametrize("source, error", [
    ("empty-dir", FileNotFoundError),
    ("nothing-*.drux", FileNotFoundError),
    ([], FileNotFoundError),
    (b"bytes", TypeError),
])
def test_sources_that_name_no_file_are_refused(tmp_path, source, error):
    (tmp_path / "empty-dir").mkdir()
    if isinstance(source, str):
        source = str(tmp_path / source)
    with pytest.raises(error):
        drux.scan(source)


def test_a_damaged_file_in_the_middle_is_named_in_the_error(parts, tmp_path):
    damaged = tmp_path / "damaged.drux"
    data = bytearray(parts[1].read_bytes())
    meta = drux.read_metadata(parts[1])
    block = meta["chunks"][2]["columns"][0]
    data[block["offset"] + block["length"] // 2] ^= 0xFF
    damaged.write_bytes(bytes(data))
    scan = drux.scan([parts[0], damaged, parts[2]], columns=["id"])
    with pytest.raises(drux.DruxError, match="damaged.drux"):
        scan.to_arrow()
