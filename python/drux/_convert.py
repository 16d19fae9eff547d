"""CSV to DRUX on every core: ``convert_csv`` and its result record.

The conversion runs in the native module without the interpreter lock, on
worker threads that it owns and joins; it writes the same bytes as
``drux_fileformat.compress_csv`` (the creation time aside) but prints
nothing, and it replaces the output only once the new file is complete.
Deliberately not here: any CSV parsing in Python, and the report lines on
standard error, which are ``compress_csv``'s.
"""

from __future__ import annotations

import io
import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import BinaryIO

from . import _native
from ._monitoring import Monitor, Recorder

PathLike = str | os.PathLike[str]
ENCODINGS = ("utf-8", "latin-1", "cp1252", "utf-16")


@dataclass(frozen=True)
class ConvertResult:
    """What one conversion did: sizes in bytes, rows, chunks, wall-clock seconds and columns.

    ``csv_size`` is the size of the file given (compressed, if it is; for a
    stream, the bytes read from it), ``text_bytes`` the size of the CSV text
    it holds, decompressed and in UTF-8; ``saved_percent`` is the space
    saved against that text.
    """

    csv_size: int
    drux_size: int
    saved_percent: float
    rows: int
    chunks: int
    seconds: float
    columns: int
    text_bytes: int


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _jobs(jobs: int | None) -> int:
    if jobs is None:
        return available_cores()
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError(f"jobs must be an int or None, not {type(jobs).__name__}")
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    return jobs


# Bytes taken from a buffered file object before its descriptor is read:
# more than any buffer it can hold, so what read1 returns empties it.
_DRAIN_BYTES = 1 << 20


def _source(csv: PathLike | BinaryIO) -> str | tuple[int, bytes, str] | BinaryIO:
    """What the native conversion reads: a path, a descriptor (with the bytes
    a buffered reader already holds), or the file object itself.

    Only a file object whose bytes are its descriptor's (io.FileIO, or an
    io.BufferedReader over one) is read by descriptor, in C++ without the
    interpreter lock; a GzipFile or a socket's file also has fileno() but
    hands out other bytes, so those are read through their own methods.
    """
    if isinstance(csv, (str, os.PathLike)):
        return os.fspath(csv)
    name = getattr(csv, "name", None)
    label = name if isinstance(name, str) else "<stream>"
    if type(csv) is io.FileIO:
        return (csv.fileno(), b"", label)
    if type(csv) is io.BufferedReader and type(csv.raw) is io.FileIO:
        head = csv.read1(_DRAIN_BYTES)
        return (csv.fileno(), head, label)
    if not (hasattr(csv, "readinto") or hasattr(csv, "read")):
        raise TypeError(f"csv must be a path or a binary file object, not {type(csv).__name__}")
    return csv


def convert_csv(
    csv_path: PathLike | BinaryIO,
    drux_path: PathLike,
    *,
    jobs: int | None = None,
    progress: Callable[[int, int], object] | None = None,
    monitor: Monitor | None = None,
    types: str = "str",
    level: str = "exact",
    encoding: str = "utf-8",
) -> ConvertResult:
    """Convert a CSV file to DRUX v2 on ``jobs`` worker threads (default: every core this process may use).

    The output is byte for byte what ``drux_fileformat.compress_csv`` writes
    for the same file (apart from the creation time), and the same inputs
    fail with the same exceptions and messages. ``progress(bytes_done,
    total_bytes)`` is called on the calling thread a few times a second at
    most; an exception it raises stops the conversion and propagates. On any
    failure an existing ``drux_path`` is left as it was and no partial file
    remains. Other Python threads run while the conversion does.

    ``types="infer"`` reads the file once more, first, to type each column
    from all of its cells: a column becomes an integer, float or boolean
    column only when every cell's text comes back exactly (see
    ``drux.render_cell``); any other column, and every column with
    ``types="str"`` (the default), is text, as ``compress_csv`` stores it.

    ``level`` is how hard blocks are compressed: "exact" (the default;
    ``compress_csv``'s bytes), "fast" or "max". Every level writes plain
    DRUX v2 that any reader decodes; the level is not recorded.

    ``csv_path`` may be a compressed file (gzip, zstd, zip with one member,
    bzip2, xz: told by its first bytes, not its name), or a binary file
    object (``sys.stdin.buffer``, an open file, anything with ``readinto``
    or ``read``), read once; a stream's total for ``progress`` is 0 and
    ``types="infer"`` is refused on it, since inferring reads the input
    twice. ``encoding`` is "utf-8" (the default), "latin-1", "cp1252" or
    "utf-16" (byte order from its byte-order mark); other text is
    transcoded to UTF-8 as it is read.

    ``monitor`` (a ``drux_fileformat.PyPerformanceMonitor``) receives, per
    chunk, the CSV bytes read and the file bytes written with their
    durations, and at the end the compression, rows and columns and the
    process's memory; a failed conversion counts one error.
    """
    threads = _jobs(jobs)
    if types not in ("str", "infer"):
        raise ValueError(f"types must be 'str' or 'infer', not {types!r}")
    recorder = Recorder(monitor) if monitor is not None else None
    try:
        fields = _native.convert_csv(_source(csv_path), os.fspath(drux_path), threads, types == "infer", level,
                                     encoding, progress, recorder.chunk if recorder else None)
    except BaseException:
        if recorder:
            recorder.failed()
        raise
    result = ConvertResult(*fields)
    if recorder:
        recorder.finish(result.text_bytes, result.drux_size, result.rows, result.columns)
    return result
