"""drux export: CSV, Parquet and Arrow IPC written from the scan, one chunk at a time.

Parquet and IPC files are read back by pyarrow and compared with the scan;
CSV is read back by Python's csv module, and through drux compress, to the
same cells drux cat prints. Deliberately not here: the scan's own filters and
projections, which its suite covers.
"""

import csv
import io
import os
import subprocess
import sys

import pytest

import drux

pyarrow = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402
import pyarrow.parquet  # noqa: E402

KEY = bytes(range(32))


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "drux", *map(str, args)], capture_output=True, text=True, cwd=cwd)


@pytest.fixture
def typed(tmp_path):
    """Five chunks of integers, floats, booleans, text and bytes; the text holds every character CSV quotes."""
    rows = 23
    texts = ["plain", "a,b", 'say "hi"', "two\nlines", " padded ", "", "tab\tend\t", "crlf\r\n", "é ü 漢"]
    path = tmp_path / "typed.drux"
    drux.write_table(path, {"id": list(range(rows)),
                            "price": [i * 1.25 - 3 for i in range(rows)],
                            "ok": [i % 3 == 0 for i in range(rows)],
                            "text": [texts[i % len(texts)] for i in range(rows)],
                            "raw": [bytes([i, 255 - i]) for i in range(rows)]},
                     chunk_rows=5)
    return path


@pytest.mark.parametrize("suffix, options, read", [
    (".parquet", [], lambda p: pyarrow.parquet.read_table(p)),
    (".pq", [], lambda p: pyarrow.parquet.read_table(p)),
    (".arrow", [], lambda p: pyarrow.ipc.open_file(p).read_all()),
    (".out", ["--format", "arrow"], lambda p: pyarrow.ipc.open_file(p).read_all()),
])
@pytest.mark.parametrize("selection, scan_args", [
    ([], {}),
    (["--columns", "text,id", "--where", "id >= 7", "--where", "ok == true"],
     {"columns": ["text", "id"], "filters": [("id", ">=", 7), ("ok", "==", True)]}),
])
def test_parquet_and_ipc_read_by_pyarrow_equal_the_scan(typed, tmp_path, suffix, options, read, selection, scan_args):
    out = tmp_path / f"out{suffix}"
    result = run("export", typed, out, *options, *selection)
    assert result.returncode == 0, result.stderr
    expected = drux.scan(typed, **scan_args).to_arrow()
    assert read(out).equals(expected)
    assert f"{expected.num_rows} rows -> {out}" in result.stdout


def test_each_chunk_is_written_as_it_comes(typed, tmp_path):
    assert run("export", typed, tmp_path / "t.parquet").returncode == 0
    assert run("export", typed, tmp_path / "t.arrow").returncode == 0
    assert pyarrow.parquet.ParquetFile(tmp_path / "t.parquet").num_row_groups == 5
    assert pyarrow.ipc.open_file(tmp_path / "t.arrow").num_record_batches == 5


def test_csv_read_by_pythons_csv_module_holds_the_cells_cat_prints(typed, tmp_path):
    out = tmp_path / "out.csv"
    assert run("export", typed, out).returncode == 0
    with open(out, newline="", encoding="utf-8") as handle:
        exported = list(csv.reader(handle))
    table = drux.read_table(typed)
    assert exported[0] == table.names
    assert exported[1:] == [[drux.render_cell(column[row]) for column in table.columns]
                            for row in range(table.num_rows)]
    # the same cells as cat, whatever quoting cat chooses (bytes: a CR in a cell must stay)
    printed = subprocess.run([sys.executable, "-m", "drux", "cat", str(typed)], capture_output=True).stdout
    assert list(csv.reader(io.StringIO(printed.decode(), newline=""))) == exported


QUOTING = [("plain", "plain"), ("in side", "in side"), ("", ""), ("a,b", '"a,b"'), ('say "hi"', '"say ""hi"""'),
           ("two\nlines", '"two\nlines"'), ("cr\r", '"cr\r"'), (" lead", '" lead"'), ("trail\t", '"trail\t"'),
           ("\u3000wide", '"\u3000wide"'), ("nbsp\u00a0", '"nbsp\u00a0"'), ("\x85next", '"\x85next"')]


def test_csv_quotes_what_a_reader_would_split_or_trim(tmp_path):
    path = tmp_path / "q.drux"
    drux.write_table(path, {"n": list(range(len(QUOTING))), "s": [cell for cell, _ in QUOTING]})
    assert run("export", path, tmp_path / "q.csv").returncode == 0
    expected = "n,s\n" + "".join(f"{i},{field}\n" for i, (_, field) in enumerate(QUOTING))
    assert (tmp_path / "q.csv").read_bytes().decode() == expected


def test_csv_keeps_a_row_whose_only_cell_is_empty(tmp_path):
    path = tmp_path / "one.drux"
    drux.write_table(path, {"note": ["a", "", "b"]})
    assert run("export", path, tmp_path / "one.csv").returncode == 0
    assert (tmp_path / "one.csv").read_text() == 'note\na\n""\nb\n'


def test_csv_converts_back_to_the_same_cells(tmp_path):
    path = tmp_path / "typed.drux"
    drux.write_table(path, {"n": [3, -40, 7], "f": [0.5, 12.0, -1.0625], "b": [True, False, True],
                            "s": ["a, b", 'say "hi"', "line 1\nline 2"], "t": [" padded ", "", "漢字"]})
    assert run("export", path, tmp_path / "back.csv").returncode == 0
    assert run("compress", tmp_path / "back.csv", tmp_path / "back.drux").returncode == 0
    original = drux.read_table(path)
    back = drux.read_table(tmp_path / "back.drux")
    assert back.names == original.names
    assert back.columns == [[drux.render_cell(cell) for cell in column] for column in original.columns]


def test_encrypted_column_needs_its_key(tmp_path):
    path = tmp_path / "secret.drux"
    drux.write_table(path, {"id": [1, 2], "pin": ["1234", "9876"]}, keys={"pin": KEY})
    refused = run("export", path, tmp_path / "s.csv")
    assert refused.returncode == 1 and "encrypted" in refused.stderr
    assert run("export", path, tmp_path / "s.csv", "--key", f"pin={KEY.hex()}").returncode == 0
    assert (tmp_path / "s.csv").read_text() == "id,pin\n1,1234\n2,9876\n"


@pytest.mark.parametrize("args, message", [
    (["out.txt"], "cannot tell the format from the suffix '.txt'"),
    (["out.csv", "--columns", "nope"], "nope"),
    (["out.csv", "--where", "id > x"], "is not a value of the int column 'id'"),
])
def test_refusals_name_what_to_pass(typed, tmp_path, args, message):
    result = run("export", typed, *args, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith("drux export: ") and message in result.stderr
    assert os.listdir(tmp_path) == ["typed.drux"]


def test_a_block_damaged_midway_leaves_the_old_output_and_no_partial_file(typed, tmp_path):
    block = drux.read_metadata(typed)["chunks"][3]["columns"][3]
    data = bytearray(typed.read_bytes())
    data[block["offset"] + 12] ^= 0xFF
    typed.write_bytes(bytes(data))
    for name in ("old.csv", "old.parquet", "old.arrow"):
        (tmp_path / name).write_text("before")
        result = run("export", typed, tmp_path / name)
        assert result.returncode == 1
        assert "chunk 3, column 'text'" in result.stderr and "CRC-32" in result.stderr
        assert (tmp_path / name).read_text() == "before"
    assert sorted(os.listdir(tmp_path)) == ["old.arrow", "old.csv", "old.parquet", "typed.drux"]
