"""CSV dialects in drux.convert_csv: quoting, delimiters, line ends, BOM, header, skip_rows, trim, long rows.

A table of small files shows each rule; generated files of random quoted
fields are compared with Python's csv module (plus the trim rule) at several
jobs and with piece edges inside quoted fields; the sniffer and every error
with its line are checked. Deliberately not here: compress_csv's own rules
("plain"), which test_convert_csv.py compares byte for byte.
"""

import csv
import io
import random

import pytest

import drux
import drux.cli
import drux_fileformat

CREATION_TIME = slice(24, 32)
WHITE = " \t\v\f\u0085\u00a0\u3000"


def masked(path):
    data = bytearray(path.read_bytes())
    data[CREATION_TIME] = bytes(8)
    return bytes(data)


def table_of(path):
    table = drux.read_table(path)
    columns = [table.column(name) for name in table.names]
    return table.names, [list(row) for row in zip(*columns)]


def convert(tmp_path, data, csv="auto", **kwargs):
    src = tmp_path / "in.csv"
    src.write_bytes(data)
    out = tmp_path / "out.drux"
    result = drux.convert_csv(src, out, csv=csv, **kwargs)
    return result, table_of(out)


F = drux.CsvFormat

# label: (file bytes, csv option, names, rows)
CASES = {
    "quoted comma": (b'a,b\n"x, y",2\n', F(), ["a", "b"], [["x, y", "2"]]),
    "quoted LF": (b'a,b\n"x\ny",2\n', F(), ["a", "b"], [["x\ny", "2"]]),
    "quoted CRLF and CR": (b'a,b\r\n"x\r\ny\rz",2\r\n', F(), ["a", "b"], [["x\r\ny\rz", "2"]]),
    "doubled quotes": (b'a,b\n"say ""hi""",""""\n', F(), ["a", "b"], [['say "hi"', '"']]),
    "quote mid-field is text": (b'a,b\nx"y,5"\n', F(), ["a", "b"], [['x"y', '5"']]),
    "text after the closing quote": (b'a,b\n"x"yz,"p" q\n', F(), ["a", "b"], [["xyz", "p q"]]),
    "empty quoted field": (b'a,b\n"",x\n', F(), ["a", "b"], [["", "x"]]),
    "quoted header": (b'"id","na,me"\n1,2\n', F(), ["id", "na,me"], [["1", "2"]]),
    "CR line ends": (b"a,b\r1,2\r3,4", F(), ["a", "b"], [["1", "2"], ["3", "4"]]),
    "CRLF line ends": (b"a,b\r\n1,2\r\n", F(), ["a", "b"], [["1", "2"]]),
    "byte-order mark": (b"\xef\xbb\xbfid,b\n1,2\n", F(), ["id", "b"], [["1", "2"]]),
    "blank records skipped": (b"a,b\n\n  \n1,2\n\r\n\t\n3,4\n", F(), ["a", "b"], [["1", "2"], ["3", "4"]]),
    "a row of empty fields is a row": (b"a,b\n,\n", F(), ["a", "b"], [["", ""]]),
    "short row padded": (b"a,b,c\n1\n", F(), ["a", "b", "c"], [["1", "", ""]]),
    "long row truncated": (b"a,b\n1,2,3\n", F(long_rows="truncate"), ["a", "b"], [["1", "2"]]),
    # Two lines are skipped whatever their quotes; the third names the column.
    "skip_rows": (b'title line\n"not, a\nheader\n1\n', F(skip_rows=2), ["header"], [["1"]]),
    "no header": (b"1,2\n3,4\n", F(header=False), ["column_1", "column_2"], [["1", "2"], ["3", "4"]]),
    "trim on keeps quoted spaces": (b'a,b\n  x  ," y "\n', F(), ["a", "b"], [["x", " y "]]),
    "trim off keeps all": (b"a , b\n x ,y \n", F(trim=False), ["a ", " b"], [[" x ", "y "]]),
    "no quoting": (b'a,b\n"x,y"\n', F(quote=None, long_rows="truncate"), ["a", "b"], [['"x', 'y"']]),
    "semicolon with decimal commas": (b"p;q\n1,50;2,75\n", F(delimiter=";"), ["p", "q"], [["1,50", "2,75"]]),
    "tab": (b"a\tb\n1\t\n", F(delimiter="\t"), ["a", "b"], [["1", ""]]),
    "white space after a 2-byte character": ("a\nx \u00e9 \n".encode(), F(), ["a"], [["x \u00e9"]]),
    "last record without line end": (b'a\n"x\ny"', F(), ["a"], [["x\ny"]]),
}


@pytest.mark.parametrize("label", CASES)
def test_dialect_rules(tmp_path, label):
    data, fmt, names, rows = CASES[label]
    result, (got_names, got_rows) = convert(tmp_path, data, csv=fmt, jobs=2)
    assert (got_names, got_rows) == (names, rows)
    assert result.csv_format == fmt


def python_reference(text, trim=True):
    """Python's csv module, with blank records skipped and unquoted fields trimmed."""
    records = []
    for fields in csv.reader(io.StringIO(text, newline=""), strict=False):
        if not fields:
            continue
        records.append(fields)
    return records


def random_quoted_file(seed, rows, delimiter=","):
    """Rows of fields that are plain, quoted with delimiters, quotes, CR, LF and multi-byte text, or empty."""
    rng = random.Random(seed)
    pieces = ["a", "é", "π", "日本", " ", delimiter, '"', "\n", "\r", "\r\n", "x" * 5]
    lines, expected = [], []
    width = 4
    header = [f"c{i}" for i in range(width)]
    lines.append(delimiter.join(header))
    for _ in range(rows):
        cells, out = [], []
        for _ in range(width):
            kind = rng.random()
            if kind < 0.4:
                text = "".join(rng.choice(pieces) for _ in range(rng.randrange(6)))
                cells.append('"' + text.replace('"', '""') + '"')
                out.append(text)
            else:
                text = "".join(rng.choice(["a", "b", "é", "9", "日"]) for _ in range(rng.randrange(5)))
                cells.append(text)
                out.append(text)
        lines.append(delimiter.join(cells))
        expected.append(out)
    end = rng.choice(["\n", "\r\n", "\r"])
    return end.join(lines) + end, header, expected


@pytest.mark.parametrize("seed", [1, 2])
def test_random_quoted_files_read_as_pythons_csv_module(tmp_path, seed):
    text, header, expected = random_quoted_file(seed, 3000)
    reference = python_reference(text)
    assert reference[0] == header and reference[1:] == expected  # the generator is what csv reads
    files = set()
    for jobs in (1, 2, 7):
        # 7 rows a piece: most piece edges fall beside or inside multi-line quoted fields.
        out = tmp_path / f"{jobs}.drux"
        (tmp_path / "in.csv").write_text(text, newline="")
        result = drux.convert_csv(tmp_path / "in.csv", out, jobs=jobs, chunk_rows=7)
        assert result.rows == len(expected) and result.chunks == -(-len(expected) // 7)
        assert table_of(out) == (header, expected)
        files.add(masked(out))
    assert len(files) == 1  # the same bytes for every jobs


def test_semicolon_random_file_with_infer(tmp_path):
    text, header, expected = random_quoted_file(3, 500, delimiter=";")
    (tmp_path / "in.csv").write_text(text, newline="")
    result = drux.convert_csv(tmp_path / "in.csv", tmp_path / "o.drux", jobs=2, chunk_rows=50, types="infer")
    assert result.csv_format.delimiter == ";"
    assert table_of(tmp_path / "o.drux") == (header, expected)


def test_auto_on_a_plain_comma_file_writes_compress_csvs_bytes(tmp_path, capfd):
    rng = random.Random(5)
    lines = ["id, name ,score"]
    for i in range(70000):
        if rng.random() < 0.02:
            lines.append(rng.choice(["", "  ", "\u3000"]))
        lines.append(",".join([str(i), " " * rng.randrange(3) + rng.choice(["x", "é y", "z\u00a0"]),
                               str(rng.randrange(99))]))
    src = tmp_path / "in.csv"
    src.write_text("\n".join(lines) + "\n")
    drux_fileformat.compress_csv(str(src), str(tmp_path / "seq.drux"))
    capfd.readouterr()
    for jobs in (1, 3):
        result = drux.convert_csv(src, tmp_path / "auto.drux", jobs=jobs)
        assert result.csv_format == drux.CsvFormat()
        assert masked(tmp_path / "auto.drux") == masked(tmp_path / "seq.drux")


SNIFF = {
    "comma": (b"a,b,c\n1,2,3\n", ",", '"'),
    "semicolon": (b"a;b\n1,5;2\n", ";", '"'),
    "tab": (b"a\tb\n1\t2\n", "\t", '"'),
    "pipe": (b"a|b\n1|2\n", "|", '"'),
    "space only when nothing else": (b"a b\n1 2\n", " ", '"'),
    "single column": (b"name\nx\ny\n", ",", '"'),
    "late quoted delimiter": (b"a,b\n" + b"1,2\n" * 20000 + b'"x,y",3\n', ",", '"'),
    "TSV whose quotes are text": (b'a\tb\n5" pipe\t1\n"x\t2\nz\t3\n', "\t", None),
    # One short row: no candidate fits every record, and commas in the names
    # must not make it one column; the most common field count shows the tab.
    "ragged TSV with commas in its fields": (b"name\tb\tc\n" + b"Korea, Republic of\t2\t3\n" * 12 + b"short\t5\n",
                                             "\t", '"'),
}


@pytest.mark.parametrize("label", SNIFF)
def test_sniffer(tmp_path, label):
    data, delimiter, quote = SNIFF[label]
    result, _ = convert(tmp_path, data)
    assert (result.csv_format.delimiter, result.csv_format.quote) == (delimiter, quote)


# label: (file bytes, csv option, kwargs, text the message holds)
ERRORS = {
    "long row": (b"a,b,c\n1,2,3\n\n1,2,3,4,5\n", F(), {}, "line 4: 5 fields, the header has 3; pass long_rows='truncate'"),
    "long row in a later piece": (b"a\n" + b"1\n" * 20 + b'"x\ny",2\n', F(), {"chunk_rows": 3},
                                  "line 22: 2 fields, the header has 1"),
    # Truncating is right only when the extra fields come last.
    "long row, a tab inside a field": (b"a\tb\n1\t2\nx\ty\t2\n", F(delimiter="\t"), {},
                                       "line 3: 3 fields, the header has 2; pass long_rows='truncate' to drop the "
                                       "extra fields (if they are extra: where a field holds an unquoted '\\t', the "
                                       "fields after it are shifted, and truncating keeps them so)"),
    "open quote": (b'a,b\n1,2\n3,"x\n\n4,5\n', F(), {}, "line 3: a quoted field opens here and is still open"),
    "record too long": (b"a\n" + b"x" * 5000, F(), {"max_record_bytes": 1000}, "line 2: a record"),
    "open quote longer than max_record_bytes": (b'a\n"' + b"x\n" * 3000, F(), {"max_record_bytes": 1000},
                                                "quote on line 2 is an ordinary character"),
}

# Invalid UTF-8 is compress_csv's OSError on every road, then the place: the
# line, and the byte's offset in the file with dropped blank lines counted.
# label: (file bytes, kwargs, "line L, byte offset B (0xHH)")
UTF8_ERRORS = {
    "in a row": (b"a,b\n1,2\nx,\xff\n", {}, "line 3, byte offset 10 (0xFF)"),
    "in the header": (b"a,\xc3\n", {}, "line 1, byte offset 2 (0xC3)"),
    "after dropped blank lines": (b"a\n\n \n\xff\n", {"chunk_rows": 1}, "line 4, byte offset 5 (0xFF)"),
    "in a later piece after a CR line": (b"a\r1\r\n\r\n2\r3\xe9\n", {"chunk_rows": 1}, "line 5, byte offset 10 (0xE9)"),
    "plain, after dropped blank lines, a lone CR being text": (b"a,b\n\n  \n1\r2\n\xff\n", {"csv": "plain"},
                                                                 "line 5, byte offset 12 (0xFF)"),
}


@pytest.mark.parametrize("label", UTF8_ERRORS)
@pytest.mark.parametrize("jobs", [1, 2])
def test_invalid_utf8_names_line_and_byte_offset_and_the_encoding_to_pass(tmp_path, label, jobs):
    data, kwargs, place = UTF8_ERRORS[label]
    src = tmp_path / "in.csv"
    src.write_bytes(data)
    with pytest.raises(OSError) as raised:
        drux.convert_csv(src, tmp_path / "out.drux", jobs=jobs, **{"csv": F(), **kwargs})
    assert str(raised.value) == (f"stream did not contain valid UTF-8: {src}, {place}; if the file is not UTF-8, "
                                 'pass encoding="cp1252" (or "latin-1", "utf-16")')
    assert not (tmp_path / "out.drux").exists()


@pytest.mark.parametrize("label", ERRORS)
@pytest.mark.parametrize("jobs", [1, 2])
def test_errors_name_the_line(tmp_path, label, jobs):
    data, fmt, kwargs, message = ERRORS[label]
    src = tmp_path / "in.csv"
    src.write_bytes(data)
    with pytest.raises(ValueError) as raised:
        drux.convert_csv(src, tmp_path / "out.drux", csv=fmt, jobs=jobs, **kwargs)
    assert message in str(raised.value) and str(src) in str(raised.value)
    assert not (tmp_path / "out.drux").exists()


# A first row longer than the header: truncating would give a wrong table
# that looks right where the header read is a title or a note above the
# names ("#" comments), or leaves out the row names' column (R's
# write.table: every row one field more). So the first row's message says
# what reads such a file; a later long row is neither.
# label: (file bytes, the format it is read with, the hints, the format that reads it, its names and rows)
NOTE, ROW_NAMES = "names come after it", "row name that the header leaves out"
FIRST_ROW_HINTS = {
    "a note above the names": (b"# made by hand, on a Sunday\na,b,c,d\n1,2,3,4\n", F(), {NOTE},
                               F(skip_rows=1), (["a", "b", "c", "d"], [["1", "2", "3", "4"]])),
    "row names left out of the header": (b'"a","b"\n"r1",1,2\n"r2",3,4\n', F(), {NOTE, ROW_NAMES},
                                         F(header=False, skip_rows=1),
                                         (["column_1", "column_2", "column_3"], [["r1", "1", "2"], ["r2", "3", "4"]])),
    "the same after a skipped line": (b'# notes\n"a","b"\n"r1",1,2\n"r2",3,4\n', F(skip_rows=1), {NOTE, ROW_NAMES},
                                      F(header=False, skip_rows=2),
                                      (["column_1", "column_2", "column_3"], [["r1", "1", "2"], ["r2", "3", "4"]])),
    "a later row one field longer": (b"a,b\n1,2\n1,2,3\n", F(), set(), None, None),
}


@pytest.mark.parametrize("label", FIRST_ROW_HINTS)
@pytest.mark.parametrize("road", ["text", "infer", "cat"])
def test_a_first_row_longer_than_the_header_is_told_what_reads_it(tmp_path, label, road):
    data, fmt, hints, reads_it, table = FIRST_ROW_HINTS[label]
    src = tmp_path / "in.csv"
    src.write_bytes(data)
    with pytest.raises((ValueError, drux.cli.CommandFailed)) as raised:
        if road == "cat":
            drux.cli.csv_table(str(src), fmt)
        else:
            drux.convert_csv(src, tmp_path / "out.drux", csv=fmt, types="infer" if road == "infer" else "str", jobs=2)
    message = str(raised.value)
    assert "; pass long_rows='truncate' to drop the extra fields" in message
    assert {hint for hint in (NOTE, ROW_NAMES) if hint in message} == hints
    if hints:  # they name the skip_rows that reads the file
        assert f"skip_rows={reads_it.skip_rows}" in message
        assert convert(tmp_path, data, csv=reads_it)[1] == table


# csv="auto" on rows that differ in field count under every delimiter
# (tab-separated lists of names, with commas in the names) guesses commas,
# and truncating would then cut the file into a wrong table that looks
# right. So the long row's message also says what was guessed and which
# delimiter splits every sampled row; a file whose sampled rows agree gets
# no such doubt, as its long row is a long row.
RAGGED_TABS = b"id\tname\tsynonyms\n" + b"".join(
    b"%d\tname %d, salt\tsyn a, b\tsyn c%s\n" % (i, i, b"\tsyn d" * (i % 3)) for i in range(40))
DOUBT = ("csv='auto' read the file as separated by commas, though no delimiter gives the rows of its first MiB one "
         "field count")


@pytest.mark.parametrize("road", ["text", "infer", "cat"])
def test_a_guessed_delimiter_is_named_when_its_rows_are_ragged(tmp_path, road):
    src = tmp_path / "in.csv"

    def refusal(data, csv):
        src.write_bytes(data)
        with pytest.raises((ValueError, drux.cli.CommandFailed)) as raised:
            if road == "cat":
                drux.cli.csv_table(str(src), csv)
            else:
                drux.convert_csv(src, tmp_path / "out.drux", csv=csv, types="infer" if road == "infer" else "str",
                                 jobs=2)
        return str(raised.value)

    message = refusal(RAGGED_TABS, "auto")
    assert "line 2: 3 fields, the header has 1" in message
    assert message.endswith(DOUBT + ": if tabs separate its fields (they split each of those rows into 3 or more), "
                            "pass delimiter='\\t' instead")
    # With tabs the file is still ragged, and refused on the row the csv module finds first longer than the header.
    with open(src, newline="") as f:
        records = list(csv.reader(f, delimiter="\t"))
    first_long = next(i for i, r in enumerate(records) if len(r) > len(records[0]))
    message = refusal(RAGGED_TABS, F(delimiter="\t"))
    assert f"line {first_long + 1}: {len(records[first_long])} fields, the header has 3" in message
    assert "csv='auto'" not in message
    # Rows that agree over the first MiB: a later long row is told as one.
    message = refusal(b"a,b\n" + b"1,2\n" * 300_000 + b"1,2,3\n", "auto")
    assert "line 300002: 3 fields, the header has 2" in message and "csv='auto'" not in message


@pytest.mark.parametrize("fields", [65535, 65536, 200000])
def test_header_refused_at_its_65536th_field_by_every_road(tmp_path, capfd, fields):
    src = tmp_path / "wide.csv"
    src.write_bytes(b",".join([b"c"] * fields) + b"\n" + b",".join([b"1"] * fields) + b"\n")
    roads = [lambda: drux_fileformat.compress_csv(str(src), str(tmp_path / "a.drux")),
             lambda: drux.convert_csv(src, tmp_path / "b.drux", csv="plain"),
             lambda: drux.convert_csv(src, tmp_path / "c.drux")]
    messages = set()
    for road in roads:
        if fields <= 65535:
            road()
            continue
        with pytest.raises(OSError) as raised:
            road()
        messages.add(str(raised.value))
    capfd.readouterr()
    if fields > 65535:
        assert messages == {f"Too many columns in {src}: the header has more than 65535 fields "
                            "(a DRUX v2 file holds at most 65535)"}


def test_empty_and_blank_files(tmp_path):
    src = tmp_path / "in.csv"
    src.write_bytes(b"")
    with pytest.raises(ValueError, match="CSV file is empty"):
        drux.convert_csv(src, tmp_path / "o.drux")
    result, (names, rows) = convert(tmp_path, b"\n \n")
    assert (names, rows, result.rows) == ([""], [], 0)


@pytest.mark.parametrize("bad", [dict(delimiter=",,"), dict(delimiter="\n"), dict(quote="'"), dict(skip_rows=-1),
                                 dict(long_rows="drop"), dict(header=1)])
def test_csv_format_checks_itself(bad):
    with pytest.raises((ValueError, TypeError)):
        drux.CsvFormat(**bad)


def test_memory_bounded_on_a_file_with_no_line_end(tmp_path):
    # 256 MiB without a line end: refused at max_record_bytes, not read whole.
    import resource
    src = tmp_path / "flat.csv"
    with open(src, "wb") as f:
        f.write(b"a\n")
        block = b"x" * (1 << 20)
        for _ in range(256):
            f.write(block)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match="line 2: a record"):
        drux.convert_csv(src, tmp_path / "o.drux", max_record_bytes=16 << 20)
    grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    assert grown_mib < 100, grown_mib


@pytest.mark.parametrize("option", ["plain", "auto"])
def test_blank_lines_cost_no_memory(tmp_path, option):
    # 256 MiB of blank lines between two rows: none of it enters a piece.
    import resource
    src = tmp_path / "blank.csv"
    with open(src, "wb") as f:
        f.write(b"a,b\n1,2\n")
        block = b"\n" * (1 << 20)
        for _ in range(128):
            f.write(block)
        block = b" \r\n" * (1 << 18)
        for _ in range(128):
            f.write(block)
        f.write(b"3,4\n")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = drux.convert_csv(src, tmp_path / "o.drux", csv=option, jobs=2)
    grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    assert result.rows == 2 and table_of(tmp_path / "o.drux")[1] == [["1", "2"], ["3", "4"]]
    assert grown_mib < 100, grown_mib
