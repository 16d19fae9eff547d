"""Long native calls let other Python threads run.

A second thread stamps the time in a loop, which needs the interpreter
lock. While a call holds the lock no stamp can be taken, so stamps in the
middle third of a long write_table or filtered read_table call show that the lock
was released there. The write's cells are Python objects turned into C++
values before the release; a read builds its lists after taking the lock
back. Deliberately not here: convert_csv and write_arrow, whose release
has no Python object to guard and is exercised by their own suites, and
the unfiltered read_table, which reads through the reader's own road.
"""

import sys
import threading
import time

import pytest

import drux

ROWS = 300_000


def table():
    return {
        "id": list(range(ROWS)),
        "word": [f"w{i * 7919 % 100_003}" for i in range(ROWS)],
        "price": [i / 4 for i in range(ROWS)],
    }


def stamps_inside(call):
    """Runs call() while another thread stamps the time; the call's span and the stamps within it."""
    stamps = []
    stop = threading.Event()

    def stamper():
        while not stop.is_set():
            stamps.append(time.monotonic())

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=stamper)
    thread.start()
    try:
        time.sleep(0.01)
        start = time.monotonic()
        call()
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old_interval)
    return start, end, [s for s in stamps if start <= s <= end]


@pytest.mark.parametrize("operation", ["write_table", "read_table"])
def test_other_threads_run_while_the_table_is_encoded_or_decoded(tmp_path, operation):
    path = tmp_path / "t.drux"
    values = table()
    if operation == "write_table":
        call = lambda: drux.write_table(path, values, chunk_rows=20_000)  # noqa: E731
    else:
        drux.write_table(path, values, chunk_rows=20_000)
        # Filters take the scan's road (read_lists), whose row filter every row passes.
        call = lambda: drux.read_table(path, filters=[("id", ">=", 0)])  # noqa: E731
    start, end, inside = stamps_inside(call)
    third = (end - start) / 3
    assert end - start > 0.05, "the call is too short to tell"
    middle = [s for s in inside if start + third <= s <= end - third]
    assert middle, f"no other thread ran during the middle of {operation} ({end - start:.3f} s)"
