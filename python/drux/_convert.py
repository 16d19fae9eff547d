"""CSV to DRUX on every core: ``convert_csv`` and its result record.

The conversion runs in the native module without the interpreter lock, on
worker threads that it owns and joins; it writes the same bytes as
``drux_fileformat.compress_csv`` (the creation time aside) but prints
nothing, and it replaces the output only once the new file is complete.
With ``csv="auto"`` (the default) or a ``CsvFormat`` it reads CSV as people
write it: quoting, other delimiters, CR line ends, a byte-order mark, no
header. Deliberately not here: any CSV parsing in Python, and the report
lines on standard error, which are ``compress_csv``'s.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass

from typing import Literal

from . import _native
from ._csv_format import CsvFormat, CsvOption, resolve_format
from ._monitoring import Monitor, Recorder

PathLike = str | os.PathLike[str]


@dataclass(frozen=True)
class ConvertResult:
    """What one conversion did: sizes in bytes, rows, chunks, wall-clock seconds and columns."""

    csv_size: int
    drux_size: int
    saved_percent: float
    rows: int
    chunks: int
    seconds: float
    columns: int
    csv_format: CsvFormat | Literal["plain"] = "plain"
    """The dialect the file was read with ("plain": compress_csv's rules)."""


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


def convert_csv(
    csv_path: PathLike,
    drux_path: PathLike,
    *,
    jobs: int | None = None,
    progress: Callable[[int, int], object] | None = None,
    monitor: Monitor | None = None,
    types: str = "str",
    level: str = "exact",
    csv: CsvOption = "auto",
    chunk_rows: int = 65536,
    max_record_bytes: int = 64 << 20,
) -> ConvertResult:
    """Convert a CSV file to DRUX v2 on ``jobs`` worker threads (default: every core this process may use).

    ``csv`` says how the file is written:

    - ``"auto"`` (the default): quoting on, a header, trimming on,
      ``long_rows="error"``, and the delimiter and quoting chosen from the
      first MiB: of ",", ";", tab and "|", with quoting on and then off, the
      first under which every sampled record has the same number of fields,
      more than one (so "," and quoting win ties); a single space only when
      none of those fits; else "," (a single column). ``result.csv_format``
      says what was chosen. For a comma file without quotes, byte-order
      mark, CR line ends or long rows this writes ``compress_csv``'s bytes.
    - ``"plain"``: ``compress_csv``'s rules and bytes for every input: every
      comma splits, quotes are text, lines end at LF, the first line names
      the columns, long rows are cut without a word.
    - a ``drux.CsvFormat``: exactly that dialect.

    Quoting reads as Python's ``csv`` module does (``doublequote=True``,
    ``strict=False``): a quote opens a quoted field only at a field's start;
    in it delimiters, CR and LF are text and "" is one quote; text after the
    closing quote is kept up to the next delimiter; a quote elsewhere is an
    ordinary character. Outside quotes LF, CRLF and a lone CR end a record.
    A leading UTF-8 byte-order mark is dropped. Records that are blank (empty,
    or only white space with trimming on) are skipped; rows shorter than the
    header are padded with empty texts. Trimming strips unquoted fields of
    Unicode white space and keeps quoted fields exactly. What cannot be read
    exactly is refused with a ``ValueError`` naming the file and line and
    saying what to pass instead: a row longer than the header, a quoted field
    open at the end of the file, a record longer than ``max_record_bytes``
    (which bounds memory on a file with no line end); invalid UTF-8 is an
    ``OSError`` naming the line and byte, as ``compress_csv``'s is.

    ``chunk_rows`` rows go into each chunk (and each worker's piece); lower it
    for very wide tables or very long cells.

    With ``csv="plain"`` the output is byte for byte what
    ``drux_fileformat.compress_csv`` writes for the same file (apart from
    the creation time), and the same inputs fail with the same exceptions
    and messages. ``progress(bytes_done,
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

    ``monitor`` (a ``drux_fileformat.PyPerformanceMonitor``) receives, per
    chunk, the CSV bytes read and the file bytes written with their
    durations, and at the end the compression, rows and columns and the
    process's memory; a failed conversion counts one error.
    """
    threads = _jobs(jobs)
    if types not in ("str", "infer"):
        raise ValueError(f"types must be 'str' or 'infer', not {types!r}")
    for name, value in (("chunk_rows", chunk_rows), ("max_record_bytes", max_record_bytes)):
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise ValueError(f"{name} must be a positive int, not {value!r}")
    if chunk_rows > 0xFFFFFFFF:
        raise ValueError(f"chunk_rows must be at most {0xFFFFFFFF}, not {chunk_rows}")
    recorder = Recorder(monitor) if monitor is not None else None
    try:
        csv_format = resolve_format(csv_path, csv)
        fields = _native.convert_csv(os.fspath(csv_path), os.fspath(drux_path), threads, types == "infer", level,
                                     progress, recorder.chunk if recorder else None,
                                     csv_format.native() if csv_format else None, chunk_rows, max_record_bytes)
    except BaseException:
        if recorder:
            recorder.failed()
        raise
    result = ConvertResult(*fields, csv_format=csv_format or "plain")
    if recorder:
        recorder.finish(result.csv_size, result.drux_size, result.rows, result.columns)
    return result
