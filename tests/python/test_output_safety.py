"""What the drux writers leave on disk when things go wrong, and what their errors say.

Every road (convert_csv, write_table, write_arrow) writes through one file
session: the new file has no name (or a locked temporary one) until it is
complete, a failure names the target, nothing a default reader would refuse
is finished, and stale temporary files of dead writers are swept from the
folder written into. Deliberately not here: killing writers at random points
(scripts/crash_test.py, and its short run in test_crash_consistency.py).
"""

import fcntl
import os
import random
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import drux

BIG_CSV = b"a,b\n" + bytes(random.Random(4).choices(b"0123456789abcdef,\n", k=3_000_000))


def big_table():
    rng = random.Random(5)
    return {"s": [rng.randbytes(24).hex() for _ in range(60_000)], "n": list(range(60_000))}


def write_by(road, target, tmp_path):
    """Writes the road's large input to target."""
    if road == "convert_csv":
        csv_path = tmp_path / "in.csv"
        if not csv_path.exists():
            csv_path.write_bytes(BIG_CSV)
        drux.convert_csv(csv_path, target, jobs=2, csv="plain")  # ragged rows, read as compress_csv reads them
    elif road == "write_table":
        drux.write_table(target, big_table())
    else:
        drux.write_arrow(target, pa.table(big_table()))


ROADS = ["convert_csv", "write_table", "write_arrow"]


@pytest.mark.parametrize("road", ROADS)
def test_a_full_disk_fails_naming_the_target_and_leaves_it_as_it_was(tmp_path, tiny_disk, road):
    target = tiny_disk / "out.drux"
    target.write_bytes(b"old contents")
    with pytest.raises(OSError) as info:
        write_by(road, target, tmp_path)
    assert str(info.value) == f"Cannot write {target}: No space left on device (os error 28)"
    assert target.read_bytes() == b"old contents"
    assert sorted(p.name for p in tiny_disk.iterdir()) == ["out.drux"]


@pytest.mark.parametrize("road", ROADS)
def test_a_file_size_limit_fails_naming_the_target(tmp_path, road):
    target = tmp_path / "out.drux"
    (tmp_path / "in.csv").write_bytes(BIG_CSV)  # before the limit
    script = textwrap.dedent(f"""
        import resource, signal, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_output_safety import write_by
        import pathlib
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
        try:
            write_by({road!r}, pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
        except OSError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", script, str(target), str(tmp_path)], capture_output=True, text=True,
                          timeout=120)
    assert done.stdout.strip() == f"Cannot write {target}: File too large (os error 27)", done.stdout + done.stderr
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".drux" or p.name.startswith(".")) == []


# ---- Nothing a default reader refuses is finished ------------------------------------------------------

LONG_NAME = "n" * 65537


@pytest.mark.parametrize("road, kind", [("convert_csv", OSError), ("write_table", drux.LimitError),
                                        ("write_arrow", drux.LimitError)])
def test_a_column_name_the_default_reader_refuses_is_not_written(tmp_path, road, kind):
    target = tmp_path / "out.drux"
    with pytest.raises(kind, match=r"Column 0: a name of 65537 bytes, more than ReaderLimits\.max_name_bytes "
                                   r"\(65536\) lets a reader read; the file is not written"):
        if road == "convert_csv":
            (tmp_path / "in.csv").write_text(LONG_NAME + "\n1\n")
            drux.convert_csv(tmp_path / "in.csv", target)
        elif road == "write_table":
            drux.write_table(target, {LONG_NAME: [1]})
        else:
            drux.write_arrow(target, pa.table({LONG_NAME: [1]}))
    assert not target.exists()
    drux.write_table(target, {"n" * 65536: [1]})  # at the limit: written and read
    assert drux.read_table(target).names == ["n" * 65536]


def test_a_cell_whose_bounds_outgrow_the_default_footer_limit_is_not_written(tmp_path):
    # A text column keeps its smallest and largest cell in the footer: one
    # cell of 33 MiB is both, 66 MiB of footer where readers take 64.
    target = tmp_path / "out.drux"
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match=r"A footer of \d+ bytes \(a long text cell makes long bounds\), more than "
                                         r"ReaderLimits\.max_metadata_bytes \(67108864\)"):
        drux.write_table(target, {"s": ["x" * (33 << 20)]})
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.drux"]


# ---- Stale temporary files ----------------------------------------------------------------------------

@pytest.mark.parametrize("road", ROADS)
def test_writing_into_a_folder_sweeps_the_temporary_files_of_dead_writers_only(tmp_path, road):
    folder = tmp_path / "out"
    folder.mkdir()
    stale = [".data.drux.tmp-drux-4242-0", ".out.drux.tmp-drux-1-17"]
    kept = ["notes.txt", ".data.drux.tmp-4242-0", ".x.tmp-drux-1-2.bak"]
    for name in stale + kept:
        (folder / name).write_bytes(b"partial")
    live = folder / ".live.drux.tmp-drux-7-7"  # a writer still at work holds its lock
    live.write_bytes(b"in progress")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        (tmp_path / "in.csv").write_text("a\n1\n")
        if road == "convert_csv":
            drux.convert_csv(tmp_path / "in.csv", folder / "out.drux")
        elif road == "write_table":
            drux.write_table(folder / "out.drux", {"a": ["1"]})
        else:
            drux.write_arrow(folder / "out.drux", pa.table({"a": ["1"]}))
        assert sorted(p.name for p in folder.iterdir()) == sorted(kept + [live.name, "out.drux"])
    assert drux.read_table(folder / "out.drux").to_dict() == {"a": ["1"]}
