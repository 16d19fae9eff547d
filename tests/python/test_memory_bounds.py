"""Peak memory of the conversions on hostile input, against the README's stated bound.

Each conversion runs in a child process that reports its own peak resident
set (VmHWM) and the same figure before converting, so what the test sees is
what the conversion added; a parent's peak cannot hide it, as it would in
ru_maxrss. The inputs are 1 GiB of line feeds, 1 GiB with no line end, and a
header of 100 MB of commas, at jobs 1 and 2, on the plain and the "auto"
road; the header also through compress_csv. The bound is the README's:
64 MiB + 2 x max_record_bytes + per job three chunks' CSV text + two
slabs read ahead, where a chunk here holds at most two short rows and a
slab about a MiB at most.
Deliberately not here: the large gzip (test_convert_input.py).
"""

import subprocess
import sys

import pytest

GIB = 1 << 30
MIB = 1 << 20
MAX_RECORD_BYTES = 64 * MIB  # convert_csv's default
BOUND = 64 * MIB + 2 * MAX_RECORD_BYTES

CHILD = r"""
import re, sys
import drux, drux_fileformat
def peak():
    return int(re.search(r"VmHWM:\s*(\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
road, src, dst, jobs = sys.argv[1:5]
before = peak()
try:
    if road == "compress_csv":
        drux_fileformat.compress_csv(src, dst)
        outcome = "ok"
    else:
        outcome = f"ok {drux.convert_csv(src, dst, jobs=int(jobs), csv=road).rows}"
except Exception as e:
    outcome = f"{type(e).__name__}: {e}"
print(peak() - before)
print(outcome)
"""


def write_file(path, first, block, count, last=b""):
    with open(path, "wb") as out:
        out.write(first)
        for _ in range(count):
            out.write(block)
        out.write(last)
    return path


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    try:
        yield {
            # Rows around a gibibyte of blank lines, some of them white space.
            "line feeds": write_file(folder / "feeds.csv", b"a,b\n1,2\n", b"\n" * (MIB - 4) + b" \r\n\n", GIB // MIB,
                                     b"3,4\n"),
            "no line end": write_file(folder / "flat.csv", b"a\n", b"x" * MIB, GIB // MIB),
            "header of commas": write_file(folder / "header.csv", b"", b"," * (1000 * 1000), 100, b"\n1\n"),
        }
    finally:
        for name in ("feeds.csv", "flat.csv", "header.csv"):
            (folder / name).unlink(missing_ok=True)


CASES = [
    ("line feeds", "ok 2"),
    ("no line end", "ValueError: {src}, line 2: a record longer than 67108864 bytes; pass a larger max_record_bytes"),
    ("header of commas", "OSError: Too many columns in {src}: the header has more than 65535 fields"),
]


@pytest.mark.parametrize("road", ["plain", "auto"])
@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("name, expected", CASES, ids=[case[0] for case in CASES])
def test_peak_memory_stays_within_the_stated_bound(inputs, tmp_path, name, expected, road, jobs):
    src = inputs[name]
    proc = subprocess.run([sys.executable, "-c", CHILD, road, str(src), str(tmp_path / "out.drux"), str(jobs)],
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr
    grown, outcome = proc.stdout.splitlines()[:2]
    assert outcome.startswith(expected.format(src=src)), outcome
    assert int(grown) < BOUND, f"{name}, {road}, jobs={jobs}: {int(grown) / MIB:.0f} MiB"


def test_compress_csv_refuses_a_huge_header_with_the_same_message_in_bounded_memory(inputs, tmp_path):
    src = inputs["header of commas"]
    proc = subprocess.run([sys.executable, "-c", CHILD, "compress_csv", str(src), str(tmp_path / "out.drux"), "1"],
                          capture_output=True, text=True, timeout=900)
    grown, outcome = proc.stdout.splitlines()[:2]
    assert outcome.startswith(f"OSError: Too many columns in {src}: the header has more than 65535 fields"), outcome
    assert int(grown) < BOUND, f"{int(grown) / MIB:.0f} MiB"


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("before, message", [
    (b"1,2\n", "line 4: a record longer than 1048576 bytes; pass a larger max_record_bytes"),
    # An earlier fault is told first: the lines before the long one are converted first.
    (b"1,\xff\n", "stream did not contain valid UTF-8"),
])
def test_a_plain_line_past_max_record_bytes_is_refused_in_file_order(tmp_path, jobs, before, message):
    import drux
    src = tmp_path / "in.csv"
    src.write_bytes(b"a,b\n3,4\n" + before + b"x" * (2 * MIB) + b"\n5,6\n")
    target = tmp_path / "out.drux"
    target.write_bytes(b"old")
    with pytest.raises((ValueError, OSError), match=message):
        drux.convert_csv(src, target, csv="plain", jobs=jobs, max_record_bytes=MIB)
    assert target.read_bytes() == b"old"
