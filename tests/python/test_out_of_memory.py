"""An allocation that fails is a MemoryError on every road, naming what needed the memory.

One child process builds its inputs (a CSV, a table and a DRUX file, each
holding a 48 MiB cell), then runs each road with its address space capped a
little above what it already uses, so the road's own large allocation fails
while the interpreter still has room to raise. The cap is lifted between
roads. Deliberately not here: which allocation fails first inside a road
(that depends on the allocator), so messages are matched by their start and
the file or column they name.
"""

import json
import re

import pytest

from conftest import run_python

CHILD = """
    import json, os, resource, sys
    import pyarrow as pa
    import drux, drux_fileformat

    folder = sys.argv[1]
    cell = "m" + os.urandom(24 << 20).hex()       # 48 MiB that no coder shrinks much
    csv_path, drux_path = f"{folder}/big.csv", f"{folder}/big.drux"
    with open(csv_path, "w") as f:
        f.write("a,b\\n" + "".join(f"{i},{cell}\\n" for i in range(4)))
    drux.write_table(drux_path, {"s": ["a", cell, "z"]})   # "a" and "z" keep the footer's bounds small
    table = pa.table({"s": [cell, "y"]})

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = {}

    def attempt(road, call):
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (40 << 20), hard))
        try:
            call()
            outcomes[road] = ["no error", ""]
        except BaseException as error:
            outcomes[road] = [type(error).__name__, str(error)]
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    attempt("convert_csv jobs=1", lambda: drux.convert_csv(csv_path, f"{folder}/out1.drux", jobs=1))
    attempt("convert_csv jobs=2", lambda: drux.convert_csv(csv_path, f"{folder}/out2.drux", jobs=2))
    attempt("compress_csv", lambda: drux_fileformat.compress_csv(csv_path, f"{folder}/out3.drux"))
    attempt("write_table", lambda: drux.write_table(f"{folder}/out4.drux", {"s": ["a", cell]}))
    attempt("write_arrow", lambda: drux.write_arrow(f"{folder}/out5.drux", table))
    attempt("read_table", lambda: drux.read_table(drux_path))
    attempt("read_table columns", lambda: drux.read_table(drux_path, columns=["s"]))
    attempt("scan to_arrow", lambda: drux.scan(drux_path).to_arrow())
    attempt("pyarrow on the stream", lambda: pa.table(drux.scan(drux_path)))
    print(json.dumps(outcomes))
"""

# road -> (exception type, what the message starts with after "out of memory ")
EXPECTED = {
    "convert_csv jobs=1": ("MemoryError", r"while .*'[^']*/big\.csv' into '[^']*/out1\.drux'"),
    "convert_csv jobs=2": ("MemoryError", r"while .*'[^']*/big\.csv' into '[^']*/out2\.drux'"),
    "compress_csv": ("MemoryError", None),  # its messages are fixed: a bare MemoryError
    "write_table": ("MemoryError", r"while (copying column 's'|encoding chunk 0) .*'[^']*/out4\.drux'"),
    "write_arrow": ("MemoryError", r"while .*'[^']*/out5\.drux'"),
    "read_table": ("MemoryError", r"while reading chunk 0, column 's'"),
    "read_table columns": ("MemoryError", r"while reading chunk 0 of 1"),
    "scan to_arrow": ("MemoryError", r"while decoding chunk 0, column 's'"),
    "pyarrow on the stream": ("ArrowMemoryError", r"while decoding chunk 0, column 's'"),
}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    done = run_python(CHILD, str(tmp_path_factory.mktemp("oom")))
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    return json.loads(done.stdout.decode().splitlines()[-1])


@pytest.mark.parametrize("road", sorted(EXPECTED))
def test_an_allocation_failure_is_memory_error_naming_what_was_allocated(outcomes, road):
    kind, message = EXPECTED[road]
    got_kind, got_message = outcomes[road]
    assert got_kind == kind, (road, got_kind, got_message)
    if message is not None:
        assert re.match("out of memory " + message, got_message), (road, got_message)
