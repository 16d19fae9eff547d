"""convert_csv and `drux compress` on CSV input as it arrives: compressed files, other encodings, pipes.

Compressed files are made by Python's own gzip, bz2, lzma and zipfile modules
and by zstandard (a test-only dependency); each must convert to the very
bytes of the plain file. Damaged streams must fail naming the file, the
format and the offset and leave an existing output as it was.
Deliberately not here: the decoders' own edge cases at every read size
(tests/cpp/csv_input_test.cpp).
"""

import bz2
import gzip
import io
import lzma
import os
import subprocess
import sys
import zipfile

import pytest

import drux

CREATION_TIME = slice(24, 32)


def masked(path):
    data = bytearray(open(path, "rb").read())
    data[CREATION_TIME] = bytes(8)
    return bytes(data)


def text(rows):
    lines = ["id,city,amount"] + [f"{i},Zürich {i % 97},{i * 3 % 1000}.5" for i in range(rows)]
    return ("\n".join(lines) + "\n").encode()


PLAIN = text(70000)  # two chunks


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=method) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return buffer.getvalue()


def zstd_bytes(data):
    zstandard = pytest.importorskip("zstandard")
    # With a content checksum, as zstd's command line writes: a frame without
    # one cannot show a changed byte among its literals.
    return zstandard.ZstdCompressor(level=3, write_checksum=True).compress(data)


FORMATS = {
    "gzip": (gzip.compress, "gzip"),
    "gzip, two members": (lambda d: gzip.compress(d[:1000]) + gzip.compress(d[1000:]), "gzip"),
    "bzip2": (bz2.compress, "bzip2"),
    "xz": (lzma.compress, "xz"),
    "zip, deflated": (lambda d: zip_bytes([("data.csv", d)]), "zip"),
    "zip, stored": (lambda d: zip_bytes([("data.csv", d)], zipfile.ZIP_STORED), "zip"),
    "zstd": (zstd_bytes, "zstd"),
}


@pytest.fixture(scope="module")
def plain_drux(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("plain")
    (tmp / "plain.csv").write_bytes(PLAIN)
    drux.convert_csv(tmp / "plain.csv", tmp / "plain.drux", jobs=2)
    return masked(tmp / "plain.drux")


@pytest.mark.parametrize("label", FORMATS)
def test_compressed_input_converts_to_the_plain_files_bytes(tmp_path, plain_drux, label):
    compress, _ = FORMATS[label]
    packed = tmp_path / "data.bin"  # the name says nothing; the bytes do
    packed.write_bytes(compress(PLAIN))
    for jobs in (1, 2):
        out = tmp_path / f"out{jobs}.drux"
        result = drux.convert_csv(packed, out, jobs=jobs)
        assert masked(out) == plain_drux, f"jobs {jobs}"
        assert result.csv_size == packed.stat().st_size
        assert result.text_bytes == len(PLAIN)
        assert result.rows == 70000
        assert result.saved_percent == pytest.approx(100 * (1 - result.drux_size / len(PLAIN)))  # of the text


def test_progress_counts_compressed_bytes_against_the_compressed_size(tmp_path):
    packed = tmp_path / "data.csv.gz"
    packed.write_bytes(gzip.compress(PLAIN))
    seen = []
    drux.convert_csv(packed, tmp_path / "out.drux", jobs=2, progress=lambda done, total: seen.append((done, total)))
    size = packed.stat().st_size
    assert seen[-1] == (size, size)
    assert all(total == size and 0 <= done <= size for done, total in seen)
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)


def damaged(label):
    compress, _ = FORMATS[label]
    whole = compress(PLAIN)
    middle = len(whole) // 3
    flipped = whole[:middle] + bytes(b ^ 0x5A for b in whole[middle:middle + 16]) + whole[middle + 16:]
    return {"truncated": whole[: len(whole) // 2], "corrupted": flipped}


@pytest.mark.parametrize("label", ["gzip", "bzip2", "xz", "zip, deflated", "zstd"])
@pytest.mark.parametrize("how", ["truncated", "corrupted"])
def test_a_damaged_stream_names_file_format_and_offset_and_keeps_the_output(tmp_path, label, how):
    existing = tmp_path / "out.drux"
    existing.write_bytes(b"the old file")
    bad = tmp_path / "bad.csv"
    bad.write_bytes(damaged(label)[how])
    with pytest.raises(OSError) as info:
        drux.convert_csv(bad, existing, jobs=2)
    message = str(info.value)
    assert str(bad) in message and FORMATS[label][1] in message, message
    assert any(ch.isdigit() for ch in message.split(FORMATS[label][1], 1)[1]), message
    assert existing.read_bytes() == b"the old file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.csv", "out.drux"]  # no temporary file left


@pytest.mark.parametrize("members, listed", [
    ([], "holds 0"),
    ([("a.csv", b"x\n1\n"), ("b.csv", b"y\n2\n")], "holds 2 (a.csv, b.csv)"),
])
def test_a_zip_must_hold_exactly_one_file(tmp_path, members, listed):
    archive = tmp_path / "in.zip"
    archive.write_bytes(zip_bytes(members))
    with pytest.raises(OSError, match="exactly one file") as info:
        drux.convert_csv(archive, tmp_path / "out.drux")
    assert listed in str(info.value)
    assert not (tmp_path / "out.drux").exists()


SAMPLE = "name,note\nZoë,naïve café\n€uro,“quoted” – dash\nÅngström,ÿ\n"


@pytest.mark.parametrize("encoding, data", [
    ("latin-1", SAMPLE.replace("€uro", "Euro").replace("“quoted” – dash", "quoted").encode("latin-1")),
    ("cp1252", SAMPLE.encode("cp1252")),
    ("utf-16", SAMPLE.encode("utf-16")),  # little endian with its byte-order mark
    ("utf-16", b"\xfe\xff" + SAMPLE.encode("utf-16-be")),
])
def test_other_encodings_convert_like_the_same_text_in_utf8(tmp_path, encoding, data):
    expected_text = data.decode("utf-16" if encoding == "utf-16" else encoding)
    (tmp_path / "utf8.csv").write_bytes(expected_text.encode())
    drux.convert_csv(tmp_path / "utf8.csv", tmp_path / "utf8.drux", jobs=1)
    (tmp_path / "other.csv").write_bytes(data)
    result = drux.convert_csv(tmp_path / "other.csv", tmp_path / "other.drux", jobs=2, encoding=encoding)
    assert masked(tmp_path / "other.drux") == masked(tmp_path / "utf8.drux")
    assert result.text_bytes == len(expected_text.encode())
    (tmp_path / "other.csv.gz").write_bytes(gzip.compress(data))
    drux.convert_csv(tmp_path / "other.csv.gz", tmp_path / "gz.drux", encoding=encoding)
    assert masked(tmp_path / "gz.drux") == masked(tmp_path / "utf8.drux")


# Latin-1 and cp1252 pieces are cut untranscoded and transcoded by the
# workers: blank records must be told by the encoding's own white space
# (0xA0 in both, 0x85 in Latin-1 alone: in cp1252 it is an ellipsis), the
# bytes EF BB BF are text there and no byte-order mark, and small pieces put
# piece edges among all of it.
SINGLE_BYTE_ROWS = [
    "\xef\xbb\xbfname,note",
    "Zoë,\"naïve,\ncafé\"",
    " \xa0 ",
    "\x85",
    "Åsa,\"ÿ \xa0\"\r\nÐ,x",
    "",
    "\xa0",
] * 9


@pytest.mark.parametrize("encoding", ["latin-1", "cp1252"])
@pytest.mark.parametrize("csv", ["auto", "plain"])
@pytest.mark.parametrize("jobs", [1, 2])
def test_single_byte_pieces_transcoded_by_the_workers_match_the_utf8_text(tmp_path, encoding, csv, jobs):
    data = "\n".join(SINGLE_BYTE_ROWS).encode("latin-1")
    if encoding == "cp1252":
        data = data.replace(b"\x85", b"\x85\x80")  # an ellipsis and a euro sign
    expected_text = data.decode(encoding)
    (tmp_path / "utf8.csv").write_bytes(expected_text.encode())
    (tmp_path / "other.csv").write_bytes(data)
    expected = drux.convert_csv(tmp_path / "utf8.csv", tmp_path / "utf8.drux", jobs=1, csv=csv, chunk_rows=3)
    result = drux.convert_csv(tmp_path / "other.csv", tmp_path / "other.drux", jobs=jobs, csv=csv, chunk_rows=3,
                              encoding=encoding)
    assert masked(tmp_path / "other.drux") == masked(tmp_path / "utf8.drux")
    assert (result.rows, result.text_bytes) == (expected.rows, len(expected_text.encode()))


def test_lines_after_transcoding_count_blank_records_dropped_later_in_the_piece(tmp_path):
    # The blank record's place moves when the ten bytes before it grow to twenty.
    data = b"a,b\n" + b"\xe9" * 10 + b",1\n1,2,3\n \xa0\n5,6\n"
    (tmp_path / "long.csv").write_bytes(data)
    with pytest.raises(ValueError, match=r"line 3: 3 fields, the header has 2"):
        drux.convert_csv(tmp_path / "long.csv", tmp_path / "out.drux", encoding="latin-1")


@pytest.mark.parametrize("csv", ["auto", "plain"])
@pytest.mark.parametrize("data, line", [
    (b"a,\x81b\n1,2\n", 1),
    (b"a,b\n1,2\n\n \xa0\n3,4\n5,\x9d\n6,7\n", 6),
])
def test_a_byte_cp1252_leaves_undefined_names_line_and_offset(tmp_path, csv, data, line):
    bad = tmp_path / "bad.csv"
    bad.write_bytes(data)
    at = next(i for i, b in enumerate(data) if b in (0x81, 0x9D))
    with pytest.raises(OSError) as info:
        drux.convert_csv(bad, tmp_path / "out.drux", jobs=2, csv=csv, chunk_rows=1, encoding="cp1252")
    message = str(info.value)
    assert f"{bad}: byte 0x{data[at]:02X} at line {line}, byte offset {at} is not a cp1252 character" in message
    assert 'encoding="latin-1"' in message
    assert not (tmp_path / "out.drux").exists()


def test_invalid_utf8_names_file_line_and_offset_and_suggests_cp1252(tmp_path):
    data = b"a,b\n1,2\n\n3,caf\xe9\n"
    bad = tmp_path / "bad.csv"
    bad.write_bytes(data)
    with pytest.raises(OSError) as info:
        drux.convert_csv(bad, tmp_path / "out.drux", jobs=2)
    message = str(info.value)
    assert message.startswith("stream did not contain valid UTF-8")
    assert f"{bad}, line 4, byte offset {data.index(0xE9)} (0xE9)" in message, message
    assert 'encoding="cp1252"' in message


def test_a_utf16_file_read_as_utf8_is_told_so(tmp_path):
    path = tmp_path / "wide.csv"
    path.write_bytes("a,b\n1,2\n".encode("utf-16"))
    with pytest.raises(OSError, match='UTF-16 byte-order mark; pass encoding="utf-16"'):
        drux.convert_csv(path, tmp_path / "out.drux")


def test_an_unknown_encoding_is_refused(tmp_path):
    (tmp_path / "a.csv").write_bytes(b"a\n1\n")
    with pytest.raises(ValueError, match="unknown encoding 'ebcdic'"):
        drux.convert_csv(tmp_path / "a.csv", tmp_path / "out.drux", encoding="ebcdic")


@pytest.mark.parametrize("opener", [
    pytest.param(lambda path: open(path, "rb"), id="open file (by descriptor)"),
    pytest.param(lambda path: open(path, "rb", buffering=0), id="unbuffered FileIO"),
    pytest.param(lambda path: io.BytesIO(open(path, "rb").read()), id="BytesIO (through the lock)"),
    pytest.param(lambda path: gzip.open(io.BytesIO(gzip.compress(open(path, "rb").read()))), id="GzipFile (its own bytes)"),
])
def test_a_binary_file_object_converts_like_the_file(tmp_path, plain_drux, opener):
    path = tmp_path / "plain.csv"
    path.write_bytes(PLAIN)
    with opener(path) as stream:
        if isinstance(stream, io.BufferedReader):
            assert stream.peek(10)  # bytes already in the buffer must not be lost
        result = drux.convert_csv(stream, tmp_path / "out.drux", jobs=2)
    assert masked(tmp_path / "out.drux") == plain_drux
    assert result.text_bytes == len(PLAIN) and result.rows == 70000


def test_a_stream_refuses_inferred_types(tmp_path):
    with pytest.raises(OSError, match='types="infer" reads the input twice'):
        drux.convert_csv(io.BytesIO(PLAIN), tmp_path / "out.drux", types="infer")
    assert not (tmp_path / "out.drux").exists()


def test_an_exception_from_the_stream_propagates(tmp_path):
    class Failing(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, buffer):
            raise RuntimeError("the network went away")

    with pytest.raises(RuntimeError, match="the network went away"):
        drux.convert_csv(Failing(), tmp_path / "out.drux")
    assert not (tmp_path / "out.drux").exists()


def test_drux_compress_reads_standard_input(tmp_path, plain_drux):
    out = tmp_path / "out.drux"
    proc = subprocess.run([sys.executable, "-m", "drux", "compress", "-", str(out), "--jobs", "2"],
                          input=gzip.compress(PLAIN), capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert masked(out) == plain_drux
    (tmp_path / "in.csv.bz2").write_bytes(bz2.compress(PLAIN))
    verify = subprocess.run([sys.executable, "-m", "drux", "verify", str(out), "--csv", str(tmp_path / "in.csv.bz2")],
                            capture_output=True, timeout=120)
    assert verify.returncode == 0, verify.stderr


def test_drux_verify_reads_a_compressed_csv_in_its_encoding(tmp_path):
    data = SAMPLE.encode("cp1252")
    (tmp_path / "in.csv.xz").write_bytes(lzma.compress(data))
    drux.convert_csv(tmp_path / "in.csv.xz", tmp_path / "out.drux", encoding="cp1252")
    base = [sys.executable, "-m", "drux", "verify", str(tmp_path / "out.drux"), "--csv", str(tmp_path / "in.csv.xz")]
    assert subprocess.run(base + ["--encoding", "cp1252"], capture_output=True, timeout=60).returncode == 0
    wrong = subprocess.run(base, capture_output=True, timeout=60)
    assert wrong.returncode == 1 and b"valid UTF-8" in wrong.stderr


# One repeated line, gzip'd as it is generated: memory must stay at the
# pipeline's few chunks, not grow with the text. 2 GiB takes about a minute
# on a busy 2-core machine; DRUX_BIG_GZIP_MIB sets another size.
BIG_MIB = int(os.environ.get("DRUX_BIG_GZIP_MIB", "2048"))


def test_memory_stays_bounded_on_a_large_gzip(tmp_path):
    line = b"1234567,some text that repeats,2026-12-13T09:40:00,42.5\n"
    path = tmp_path / "big.csv.gz"
    header = b"id,text,at,value\n"
    block = line * (1 << 14)
    blocks = -(-(BIG_MIB << 20) // len(block))  # at least BIG_MIB MiB
    with gzip.open(path, "wb", compresslevel=1) as out:
        out.write(header)
        for _ in range(blocks):
            out.write(block)
    # VmHWM, not ru_maxrss: the latter keeps the forked copy of this (large)
    # test process's peak across exec.
    code = ("import re, sys, drux\n"
            "r = drux.convert_csv(sys.argv[1], sys.argv[2], jobs=2)\n"
            "status = open('/proc/self/status').read()\n"
            "print(r.text_bytes, r.rows, re.search(r'VmHWM:\\s*(\\d+) kB', status).group(1))\n")
    proc = subprocess.run([sys.executable, "-c", code, str(path), str(tmp_path / "big.drux")],
                          capture_output=True, text=True, timeout=1800)
    assert proc.returncode == 0, proc.stderr
    text_bytes, rows, peak_kib = map(int, proc.stdout.split())
    assert text_bytes == len(header) + blocks * len(block) >= BIG_MIB << 20
    assert rows == blocks * (1 << 14)
    assert peak_kib < 400 * 1024, f"peak RSS {peak_kib} KiB for {text_bytes} bytes of text"


@pytest.mark.parametrize("csv", ["auto", "plain"])
def test_an_input_that_cannot_be_read_is_named(tmp_path, csv):
    # compress_csv gives the system text alone (its messages are fixed); the drux road names the file.
    with pytest.raises(OSError) as raised:
        drux.convert_csv(tmp_path, tmp_path / "out.drux", csv=csv)
    assert str(raised.value) == f"Cannot read {tmp_path}: Is a directory (os error 21)"
