"""Many DRUX files as one table: drux.scan over several files, drux.dataset as a
pyarrow Dataset that DuckDB and polars push columns and filters into, and
scan_polars.

Every answer is checked against pyarrow computing the same thing over the
whole table. Deliberately not here: the one-file scan's own cases
(test_scan.py) and read speed (bench/bench_read.py).
"""

import random
import time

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


# ---- drux.dataset: a pyarrow Dataset that engines push into -------------------------------------

@pytest.fixture(scope="module")
def csv_parts(tmp_path_factory):
    """One CSV file, and the same rows as four DRUX files converted from four CSV files."""
    directory = tmp_path_factory.mktemp("csv")
    rng = random.Random(5)
    header = "id,region,amount,paid,ref"
    # Amounts in the canonical decimal form the converter types as floats ("12.5", not "12.50").
    lines = [f"{i},{rng.choice(REGIONS)},{f'{rng.randrange(0, 10**6) / 100:.2f}'.rstrip('0').rstrip('.')},"
             f"{rng.choice(['true', 'false'])},r{rng.randrange(10**9):09d}" for i in range(12000)]
    whole = directory / "all.csv"
    whole.write_text("\n".join([header, *lines]) + "\n")
    parts = directory / "drux"
    parts.mkdir()
    for f in range(4):
        piece = directory / f"part-{f}.csv"
        piece.write_text("\n".join([header, *lines[f * 3000:(f + 1) * 3000]]) + "\n")
        drux.convert_csv(piece, parts / f"part-{f}.drux", types="infer")
    return whole, parts


def test_duckdb_pushes_columns_and_filter_into_the_dataset(csv_parts):
    import duckdb

    csv_path, directory = csv_parts
    data = drux.dataset(directory)
    query = ("select region, count(*), round(sum(amount), 2) from {} where id >= 4000 and id < 5000 and paid "
             "group by region order by region")
    got = duckdb.sql(query.format("data")).fetchall()
    expected = duckdb.sql(query.format(f"read_csv('{csv_path}')")).fetchall()
    assert got == expected and len(got) == 4
    stats = data.stats
    # 12,000 rows in chunks of 65,536: each file is one chunk, and ids 4000-4999 lie in the second file.
    assert stats["chunks_read"] == 1 and stats["chunks_skipped"] == 3
    assert stats["blocks_read"] == 4                         # id, region, amount, paid: never ref
    assert stats["blocks_skipped"] == 4 * 5 - 4


def test_count_rows_without_a_filter_reads_only_the_footers(csv_parts):
    data = drux.dataset(csv_parts[1])
    assert data.count_rows() == 12000
    assert data.stats.get("blocks_read", 0) == 0
    assert data.count_rows(filter=pc.field("id") < 10) == 10
    assert data.stats["blocks_read"] == 1


def test_polars_scan_pyarrow_dataset_filters_selects_and_heads(parts, whole):
    import polars as pl

    frame = pl.scan_pyarrow_dataset(drux.dataset(parts))
    reference = pl.from_arrow(whole).lazy()
    for query in [
        lambda f: f.filter((pl.col("id") > 1200) & pl.col("region").is_in(["east", "west"])).select("id", "ref"),
        lambda f: f.filter(pl.col("ref").str.contains("7")).select(pl.col("amount").sum()),
        lambda f: f.filter(~pl.col("paid")).head(7),
        lambda f: f.select("region").head(3),
    ]:
        assert query(frame).collect().equals(query(reference).collect())


# (pyarrow expression, whether the whole of it reaches the scan's filters)
EXPRESSIONS = [
    (pc.field("id") < 130, True),
    ((pc.field("id") >= 1999) & (pc.field("region") == "north"), True),
    (~((pc.field("id") > 10) & (pc.field("id") <= 1990)), True),
    (pc.field("region").isin(["east", "up"]) | (pc.field("amount") > 990.5), True),
    (~pc.field("region").isin(["east", "west", "north"]), True),
    (pc.field("paid") & (pc.scalar(1500) <= pc.field("id")), True),
    (pc.field("ref").is_null() | (pc.field("id") == 77), True),
    (pc.field("ref").is_valid() & (pc.field("id") != 77) & (pc.field("id") < 80), True),
    (pc.field("amount") == pc.field("id"), False),                                  # column with column
    (((pc.field("amount") > 990.5) | (pc.field("amount") != pc.field("amount"))), True),   # DuckDB's NaN test
    (pc.starts_with(pc.field("ref"), "r1") & (pc.field("id") < 300), False),       # a function
    ((pc.field("id") * 3 > 5990) | (pc.field("region") == "east"), False),          # arithmetic
    (pc.field("id").cast(pa.float64()) > 1995.5, False),
]


@pytest.mark.parametrize("expression, translated", EXPRESSIONS, ids=[str(e) for e, _ in EXPRESSIONS])
def test_filters_give_pyarrows_answer_whether_translated_or_not(parts, whole, expression, translated):
    from drux._dataset import Plan

    data = drux.dataset(parts)
    plan = Plan.of_pyarrow(expression, data.schema, set())
    assert (plan.residual is None) == translated
    for columns in [None, ["ref"], []]:
        got = data.to_table(columns=columns, filter=expression)
        expected = whole.filter(expression).select(columns if columns is not None else whole.column_names)
        assert got.equals(expected)
    assert data.count_rows(filter=expression) == whole.filter(expression).num_rows


def test_the_dataset_methods_agree_with_an_in_memory_dataset(parts, whole):
    import pyarrow.dataset as ds

    data = drux.dataset(parts, columns=["id", "region", "amount"])
    memory = ds.dataset(whole.select(["id", "region", "amount"]))
    expression = pc.field("region") == "south"
    assert isinstance(data, ds.Dataset)
    assert data.schema == memory.schema
    assert data.head(5, filter=expression).equals(memory.head(5, filter=expression))
    assert data.take([0, 1999, 700, 5]).equals(memory.take([0, 1999, 700, 5]))
    assert data.filter(expression).filter(pc.field("id") > 900).to_table().equals(
        memory.filter(expression).filter(pc.field("id") > 900).to_table())
    assert data.scanner(columns=["amount"], filter=expression).to_reader().read_all().equals(
        memory.scanner(columns=["amount"], filter=expression).to_reader().read_all())
    assert data.to_reader(columns=["id"], filter=expression).read_all().equals(
        memory.to_table(columns=["id"], filter=expression))
    sizes = [batch.num_rows for batch in data.to_batches(batch_size=30)]
    assert max(sizes) == 30 and sum(sizes) == 2000
    order = [("amount", "descending"), ("id", "ascending")]  # no ties: pyarrow's threaded sort is not stable
    assert data.sort_by(order).to_table().equals(memory.sort_by(order).to_table())


def test_take_reads_only_the_chunks_that_hold_the_rows(parts, whole):
    data = drux.dataset(parts)
    indices = [1999, 0, 705, 705, 1500]
    assert data.take(indices, columns=["ref", "id"]).equals(whole.select(["ref", "id"]).take(indices))
    assert data.stats["chunks_read"] == 4 and data.stats["blocks_read"] == 4 * 2
    with pytest.raises(IndexError, match=r"\[0, 2000\)"):
        data.take([2000])
    expression = pc.field("region") == "west"
    assert data.take([3, 0], filter=expression).equals(whole.filter(expression).take([3, 0]))


def test_every_public_method_of_pyarrows_dataset_is_answered(parts):
    """pyarrow's own methods would read a C++ dataset this subclass does not have: a crash, not an error."""
    import pyarrow.dataset as ds

    data = drux.dataset(parts)
    names = [name for name in dir(ds.Dataset) if not name.startswith("__")]
    assert [name for name in names if name not in type(data).__dict__] == []
    with pytest.raises(NotImplementedError):
        data.get_fragments()
    with pytest.raises(NotImplementedError):
        data.replace_schema(data.schema)


def test_a_dataset_holds_one_open_file_at_a_time(parts):
    import os

    def open_drux_files():
        return sum(os.readlink(f"/proc/self/fd/{fd}").endswith(".drux") for fd in os.listdir("/proc/self/fd")
                   if os.path.exists(f"/proc/self/fd/{fd}"))

    data = drux.dataset(parts)
    assert open_drux_files() == 0
    stream = data.to_batches(columns=["id"])
    seen = []
    for batch in stream:
        seen.append(open_drux_files())
    assert seen == [1] * 20


def test_a_dataset_pickles_by_its_files_and_filter(parts, whole):
    import pickle

    data = drux.dataset(parts).filter(pc.field("id") < 5)
    assert pickle.loads(pickle.dumps(data)).to_table().equals(whole.slice(0, 5))


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.to_table(filter=pc.field("nope") > 1), KeyError, "names a column the dataset lacks"),
    (lambda d: d.to_table(filter=pc.field("region") > 1), ValueError, "cannot be evaluated"),
    (lambda d: d.to_table(filter=("id", "<", 3)), TypeError, "pyarrow.compute.Expression"),
    (lambda d: d.to_table(columns=["id", "nope"]), KeyError, "no column 'nope'"),
    (lambda d: d.scanner(columns={"x": pc.field("id")}), TypeError, "list of column names"),
    (lambda d: d.to_table(batch_size=0), ValueError, "batch_size"),
])
def test_bad_requests_to_the_dataset_are_refused_clearly(parts, call, error, message):
    with pytest.raises(error, match=message):
        call(drux.dataset(parts))


# ---- scan_polars: a polars IO source ---------------------------------------------------------------

def polars_queries():
    import polars as pl

    # (query, the most chunks of 20 it may read, the fewest the footers must rule out)
    return [
        (lambda f: f.filter((pl.col("id") > 1650) & pl.col("region").is_in(["east", "west"])).select("id", "ref"),
         4, 16),
        (lambda f: f.filter(pl.col("id").is_between(100, 250, closed="left") | (pl.col("id") == 1999))
         .select("region"), 3, 17),
        (lambda f: f.filter(~pl.col("region").is_in(["east"]) & (pl.lit(300) > pl.col("id"))), 3, 17),
        # Untranslated: the whole predicate per batch, the translated part still prunes.
        (lambda f: f.filter(pl.col("ref").str.contains("77") & (pl.col("id") < 500)).select("amount"), 5, 15),
        (lambda f: f.filter(pl.col("amount") > pl.col("id")).select(pl.col("id").sum()), 20, 0),
        # A row limit stops the stream: the chunks after it are neither read nor skipped.
        (lambda f: f.filter(pl.col("paid")).head(6), 20, 0),
        (lambda f: f.head(150).filter(pl.col("region") == "north"), 2, 0),
        (lambda f: f.select("amount").head(3), 1, 0),
    ]


@pytest.mark.parametrize("index", range(8))
def test_scan_polars_gives_polars_answer_and_pushes_what_it_can(parts, whole, index):
    import polars as pl

    query, most_read, least_skipped = polars_queries()[index]
    data = drux.dataset(parts)
    got = query(drux.scan_polars(data)).collect()
    assert got.equals(query(pl.from_arrow(whole).lazy()).collect())
    assert data.stats["chunks_read"] <= most_read
    assert data.stats["chunks_skipped"] >= least_skipped


def test_scan_polars_reads_only_the_projected_and_predicate_columns(parts):
    import polars as pl

    data = drux.dataset(parts)
    drux.scan_polars(data).filter(pl.col("ref").str.ends_with("5")).select("id").collect()
    assert data.stats["blocks_read"] == 20 * 2  # id, and ref for the predicate polars applies per batch


def test_a_source_polars_leaves_open_is_ended_at_exit(parts, monkeypatch):
    # A query that stops early can leave polars pulling from a source when the
    # script ends; the exit hook closes it, so polars' thread sees its end
    # while the interpreter is whole. Here the source is left open by hand.
    import polars as pl
    from drux import _polars

    captured = {}
    monkeypatch.setattr(pl.io.plugins, "register_io_source", lambda source, schema: captured.setdefault("f", source))
    drux.scan_polars(drux.dataset(parts))
    source = captured["f"](None, None, None, 10)
    assert next(source).height == 10 and source.gi_frame is not None
    started = time.monotonic()
    _polars._end_open_sources()
    assert source.gi_frame is None and time.monotonic() - started < 1.0
    with pytest.raises(StopIteration):
        next(source)


def test_scan_polars_takes_a_source_or_a_dataset_but_not_both_options(parts):
    import polars as pl

    frame = drux.scan_polars(parts[0].parent, columns=["id", "paid"])
    assert frame.collect_schema() == pl.Schema({"id": pl.Int64, "paid": pl.Boolean})
    with pytest.raises(TypeError, match="the dataset's own"):
        drux.scan_polars(drux.dataset(parts), columns=["id"])


# The two share one declaration of their options: each is refused by name when
# misspelt, any option but a default one is refused beside a dataset, and a
# default one (errors="raise", None) is not.
@pytest.mark.parametrize("call, error, message", [
    (lambda parts: drux.dataset(parts, column=["id"]), TypeError,
     "dataset() got an unexpected keyword argument 'column'"),
    (lambda parts: drux.scan_polars(parts, job=1), TypeError,
     "scan_polars() got an unexpected keyword argument 'job'"),
    (lambda parts: drux.scan_polars(drux.dataset(parts), jobs=2), TypeError, "the dataset's own"),
    (lambda parts: drux.scan_polars(drux.dataset(parts), errors="null"), TypeError, "the dataset's own"),
    (lambda parts: drux.scan_polars(drux.dataset(parts), keys={}), TypeError, "the dataset's own"),
    (lambda parts: drux.dataset(parts, columns="id"), TypeError, "columns must be a list"),
    (lambda parts: drux.dataset(parts, jobs=0), ValueError, "jobs must be a positive int"),
])
def test_dataset_and_scan_polars_options_are_checked_alike(parts, call, error, message):
    with pytest.raises(error) as raised:
        call(parts)
    assert message in str(raised.value)


def test_default_options_beside_a_dataset_are_no_options(parts):
    data = drux.dataset(parts, columns=["id"])
    frame = drux.scan_polars(data, errors="raise", columns=None, jobs=None)
    assert frame.collect().columns == ["id"]


# ---- Typed reads of text columns ------------------------------------------------------------------

TYPED_SCHEMA = {"amount": "float64", "n": "int64", "ok": "bool", "day": "date32", "at": "timestamp[ms]"}


@pytest.fixture(scope="module")
def texts(tmp_path_factory):
    """A CSV of numbers, flags, dates and times with empty and NA cells, converted as all-text files."""
    import datetime

    directory = tmp_path_factory.mktemp("texts")
    rng = random.Random(9)
    start = datetime.datetime(2023, 12, 25, 6, 30)
    lines = ["amount,n,ok,day,at,label"]
    for i in range(3000):
        def maybe(text, nulls=("", "NA")):
            return rng.choice(nulls) if rng.random() < 0.1 else text
        moment = start + datetime.timedelta(minutes=17 * i, milliseconds=rng.randrange(1000))
        lines.append(",".join([maybe(f"{rng.randrange(-10**6, 10**6) / 1000}"), maybe(str(rng.randrange(-50, 50))),
                               maybe(rng.choice(["true", "false"])), maybe(moment.date().isoformat(), ("",)),
                               maybe(moment.isoformat(sep=" ", timespec="milliseconds")), f"L{i % 13}"]))
    csv_path = directory / "texts.csv"
    csv_path.write_text("\n".join(lines) + "\n")
    for f in range(3):
        piece = directory / f"t{f}.csv"
        piece.write_text("\n".join([lines[0], *lines[1 + f * 1000:1 + (f + 1) * 1000]]) + "\n")
        drux.convert_csv(piece, directory / f"t{f}.drux")
    return csv_path, sorted(directory.glob("t*.drux"))


def reference_typed(csv_path):
    """pyarrow's CSV reader with the same types and null texts."""
    import pyarrow.csv

    types = {"amount": pa.float64(), "n": pa.int64(), "ok": pa.bool_(), "day": pa.date32(),
             "at": pa.timestamp("ms"), "label": pa.string()}
    return pyarrow.csv.read_csv(csv_path, convert_options=pyarrow.csv.ConvertOptions(
        column_types=types, null_values=["", "NA"], strings_can_be_null=False))


def test_typed_reads_equal_pyarrows_csv_reader_through_every_road(texts):
    import polars as pl

    csv_path, paths = texts
    expected = reference_typed(csv_path)
    options = {"schema": TYPED_SCHEMA, "null_values": ["", "NA"]}
    assert pa.table(drux.scan(paths, **options)).equals(expected)
    assert drux.dataset(paths, **options).to_table().equals(expected)
    assert drux.scan_polars(paths, **options).collect().equals(pl.from_arrow(expected))
    assert expected.column("amount").null_count > 0


def test_filters_on_typed_columns_compare_typed_values(texts):
    import datetime

    import duckdb
    import polars as pl

    csv_path, paths = texts
    expected = reference_typed(csv_path)
    options = {"schema": TYPED_SCHEMA, "null_values": ["", "NA"]}
    expressions = [
        pc.field("n") >= 9,                                                  # "10" < "9" as text
        ~pc.field("n").isin([1, 2, 3]),                                      # nulls pass "not in", as in pyarrow
        (pc.field("amount") < -5.5) | pc.field("ok"),
        pc.field("day") == pa.scalar(datetime.date(2024, 1, 1)),
        pc.field("at") > pa.scalar(datetime.datetime(2024, 1, 10, 12), pa.timestamp("ms")),
        pc.field("n").is_null(),                                             # left to pyarrow: nulls exist
        pc.Expression._call("or", [pc.field("n") > 40, pc.field("ok")]),    # null or true is null here
        ~pc.Expression._call("and", [pc.field("n") > 40, pc.field("ok")]),
    ]
    data = drux.dataset(paths, **options)
    for expression in expressions:
        assert data.to_table(filter=expression).equals(expected.filter(expression)), str(expression)
    scan = drux.scan(paths, columns=["day"], filters=[("day", ">", datetime.date(2024, 1, 20))], **options)
    got = pa.table(scan)
    assert got.equals(expected.filter(pc.field("day") > pa.scalar(datetime.date(2024, 1, 20))).select(["day"]))
    # The text bounds of dates bound their days (the null text "" sorts below every date).
    assert scan.stats["chunks_skipped"] == 2
    query = "select ok, count(*), sum(n) from {} where n > 5 and day >= date '2024-01-05' group by ok order by ok"
    assert duckdb.sql(query.format("data")).fetchall() == duckdb.sql(query.format("expected")).fetchall()
    for predicate in [pl.col("n").is_in([4, 5]) | (pl.col("amount") > 990),
                      ~pl.col("n").is_in([4, 5]),                  # polars drops a null cell here; pyarrow keeps it
                      pl.col("day") > datetime.date(2024, 1, 20)]:
        frame = drux.scan_polars(paths, **options).filter(predicate)
        assert frame.collect().equals(pl.from_arrow(expected).filter(predicate)), str(predicate)


def test_a_cell_that_does_not_parse_is_named_or_read_as_null(texts):
    csv_path, paths = texts
    with pytest.raises(drux.DruxError, match=r"^file \S*t0\.drux, chunk 0, column 'n': row \d+: 'NA' cannot be "
                                             r"read as int64 \(add it to null_values") as caught:
        drux.scan(paths, columns=["n"], schema={"n": "int64"}).to_arrow()
    assert str(caught.value).count("t0.drux") == 1
    import duckdb

    data = drux.dataset(paths, schema={"n": "int64"})  # DuckDB finds it by its name
    with pytest.raises(Exception, match=r"t0\.drux, chunk 0, column 'n': row \d+: 'NA' cannot be read as int64"):
        duckdb.sql("select sum(n) from data").fetchall()
    with pytest.raises(drux.DruxError, match=r"'L0' cannot be read as float64"):
        drux.dataset(paths, schema={"label": "float64"}).to_table()
    nulls = drux.scan(paths, columns=["n"], schema={"n": "int64"}, errors="null").to_arrow()
    assert nulls.column("n").null_count == reference_typed(csv_path).column("n").null_count


@pytest.mark.parametrize("kwargs, error, message", [
    ({"schema": {"n": "decimal"}}, ValueError, "cannot read text as decimal"),
    ({"schema": {"nope": "int64"}}, KeyError, "no column 'nope'"),
    ({"schema": {"n": "int64"}, "errors": "ignore"}, ValueError, 'errors must be "raise" or "null"'),
    ({"schema": {"n": "int64"}, "null_values": "NA"}, TypeError, "null_values must be a list"),
    ({"schema": {"n": "int64"}, "filters": [("n", "==", "5")]}, TypeError, r"column 'n' \(int64\) needs a number"),
])
def test_bad_typed_requests_are_refused(texts, kwargs, error, message):
    with pytest.raises(error, match=message):
        drux.scan(texts[1], **kwargs)


def test_only_text_columns_take_a_type(parts):
    with pytest.raises(drux.DruxError, match="column 'id' is integer: only string columns can be read as float64"):
        drux.scan(parts, schema={"id": "float64"})
