"""Dialects on any input: CsvFormat and csv="auto" over compressed files, other encodings and streams.

What the byte source hands out (decompressed, transcoded, from a pipe) is
what the record cutter cuts, and csv="auto" sniffs that text inside the
conversion, so a stream is read once. Each case must write the very bytes of
the same table given as a plain UTF-8 file, with quoted delimiters, doubled
quotes, line ends inside quotes and CRLF records across many small pieces.
Deliberately not here: the decoders' own cases (test_convert_input.py) and
the dialect rules themselves (test_csv_dialects.py).
"""

import bz2
import gzip
import io
import lzma
import subprocess
import sys

import pytest

import drux

CREATION_TIME = slice(24, 32)
CHUNK_ROWS = 7  # many pieces, cut between records that hold line ends


def masked(path):
    data = bytearray(open(path, "rb").read())
    data[CREATION_TIME] = bytes(8)
    return bytes(data)


def quoted_text(rows):
    lines = ["id;name;note"]
    for i in range(rows):
        note = f'"said ""{i}""; then\r\nleft"' if i % 5 == 0 else f"€{i} café “{i % 3}”"
        lines.append(f"{i};Zoé {i % 11};{note}")
    return "\r\n".join(lines) + "\r\n"


TEXT = quoted_text(200)
UTF8 = TEXT.encode()


def zstd_bytes(data):
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdCompressor(level=3, write_checksum=True).compress(data)


# label: (input bytes, convert_csv keywords, encoding the result names)
CASES = {
    "gzip": (lambda: gzip.compress(UTF8), {}, "utf-8"),
    "zstd": (lambda: zstd_bytes(UTF8), {}, "utf-8"),
    "xz of cp1252": (lambda: lzma.compress(TEXT.encode("cp1252")), {"encoding": "cp1252"}, "cp1252"),
    "bzip2 of utf-16": (lambda: bz2.compress(TEXT.encode("utf-16")), {"encoding": "utf-16"}, "utf-16"),
    "big-endian utf-16 by its CsvFormat": (lambda: b"\xfe\xff" + TEXT.encode("utf-16-be"),
                                           {"csv": drux.CsvFormat(delimiter=";", encoding="utf-16")}, "utf-16"),
}


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("reference")
    (tmp / "plain.csv").write_bytes(UTF8)
    result = drux.convert_csv(tmp / "plain.csv", tmp / "plain.drux", jobs=1, chunk_rows=CHUNK_ROWS)
    assert result.csv_format == drux.CsvFormat(delimiter=";") and result.rows == 200
    return masked(tmp / "plain.drux")


@pytest.mark.parametrize("label", CASES)
@pytest.mark.parametrize("as_stream", [False, True], ids=["file", "stream"])
def test_every_input_reads_by_the_dialect_into_the_plain_files_bytes(tmp_path, reference, label, as_stream):
    make, kwargs, encoding = CASES[label]
    data = make()
    (tmp_path / "data.bin").write_bytes(data)
    for jobs in (1, 2):
        out = tmp_path / f"out{jobs}.drux"
        source = io.BytesIO(data) if as_stream else tmp_path / "data.bin"
        result = drux.convert_csv(source, out, jobs=jobs, chunk_rows=CHUNK_ROWS, **kwargs)
        assert masked(out) == reference, (label, jobs)
        assert result.csv_format == drux.CsvFormat(delimiter=";", encoding=encoding)
        assert (result.csv_size, result.text_bytes, result.rows) == (len(data), len(UTF8), 200)


def test_drux_verify_reads_a_compressed_file_by_its_sniffed_dialect_and_encoding(tmp_path, reference):
    (tmp_path / "in.csv.gz").write_bytes(gzip.compress(TEXT.encode("cp1252")))
    out = tmp_path / "out.drux"
    drux.convert_csv(tmp_path / "in.csv.gz", out, encoding="cp1252", chunk_rows=CHUNK_ROWS)
    assert masked(out) == reference
    base = [sys.executable, "-m", "drux", "verify", str(out), "--csv", str(tmp_path / "in.csv.gz")]
    ok = subprocess.run(base + ["--encoding", "cp1252"], capture_output=True, timeout=60)
    assert ok.returncode == 0, ok.stderr
    wrong = subprocess.run(base, capture_output=True, timeout=60)
    assert wrong.returncode == 1 and b"valid UTF-8" in wrong.stderr


def test_drux_compress_sniffs_standard_input_once(tmp_path, reference):
    out = tmp_path / "out.drux"
    proc = subprocess.run([sys.executable, "-m", "drux", "compress", "-", str(out), "--chunk-rows", str(CHUNK_ROWS)],
                          input=gzip.compress(UTF8), capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert b"read as semicolon, quoted, header" in proc.stdout, proc.stdout
    assert masked(out) == reference


def test_dialect_options_on_standard_input_need_the_delimiter(tmp_path):
    args = [sys.executable, "-m", "drux", "compress", "-", str(tmp_path / "out.drux"), "--no-header"]
    refused = subprocess.run(args, input=b"1;2\n", capture_output=True, timeout=60)
    assert refused.returncode == 2 and b"give --delimiter too" in refused.stderr
    given = subprocess.run(args + ["--delimiter", ";"], input=b"1;2\n", capture_output=True, timeout=60)
    assert given.returncode == 0, given.stderr
    assert drux.read_table(tmp_path / "out.drux").names == ["column_1", "column_2"]


# label: (input bytes, convert_csv keywords, exception, the message's text after the path)
ERRORS = {
    "invalid UTF-8 after a quoted line end, in a gzip": (
        gzip.compress(b'a;b\n"x\ny";\xff\n'), {}, OSError,
        ', line 3, byte offset 10 (0xFF); if the file is not UTF-8, pass encoding="cp1252"'),
    "a UTF-16 file read as UTF-8": ("a;b\n1;2\n".encode("utf-16"), {}, OSError,
                                    ' starts with a UTF-16 byte-order mark; pass encoding="utf-16"'),
    "a long row in transcoded text": ("a;b\n1;2\né;2;3\n".encode("latin-1"),
                                      {"csv": drux.CsvFormat(delimiter=";", encoding="latin-1")}, ValueError,
                                      ", line 3: 3 fields, the header has 2"),
}


@pytest.mark.parametrize("label", ERRORS)
def test_errors_name_the_place_in_the_decoded_text(tmp_path, label):
    data, kwargs, kind, message = ERRORS[label]
    src = tmp_path / "in.bin"
    src.write_bytes(data)
    with pytest.raises(kind) as raised:
        drux.convert_csv(src, tmp_path / "out.drux", jobs=2, **kwargs)
    assert f"{src}{message}" in str(raised.value)
    assert not (tmp_path / "out.drux").exists()


def test_an_encoding_that_differs_from_the_formats_is_refused(tmp_path):
    src = tmp_path / "in.csv"
    src.write_bytes(b"a;b\n1;2\n")
    with pytest.raises(ValueError, match="differs from the CsvFormat's encoding='latin-1'"):
        drux.convert_csv(src, tmp_path / "out.drux", csv=drux.CsvFormat(delimiter=";", encoding="latin-1"),
                         encoding="cp1252")
    with pytest.raises(ValueError, match="encoding must be one of"):
        drux.CsvFormat(encoding="ebcdic")
