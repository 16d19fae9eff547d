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

import io
import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import BinaryIO, Literal

from . import _native
from ._csv_format import CsvFormat, CsvOption, check_option, sniffed_format, text_encoding
from ._jobs import check_jobs
from ._monitoring import Monitor, Recorder

PathLike = str | os.PathLike[str]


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
    csv_format: CsvFormat | Literal["plain"] = "plain"
    """The dialect the file was read with ("plain": compress_csv's rules)."""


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
    csv: CsvOption = "auto",
    chunk_rows: int = 65536,
    max_record_bytes: int = 64 << 20,
    encoding: str | None = None,
) -> ConvertResult:
    """Convert a CSV file to DRUX v2 on ``jobs`` worker threads (default: every core this process may use).

    ``csv`` says how the file is written:

    - ``"auto"`` (the default): quoting on, a header, trimming on,
      ``long_rows="error"``, and the delimiter and quoting chosen from the
      first MiB of the text (decompressed and transcoded; read once, so a
      pipe works too): of ",", ";", tab and "|", with quoting on and then off, the
      first under which every sampled record has the same number of fields,
      more than one (so "," and quoting win ties); a single space only when
      none of those fits; else the one under which the most records, over
      nine in ten, share one field count above one (a ragged file: its long
      rows are then refused by line); else "," (a single column). ``result.csv_format``
      says what was chosen; when no delimiter fit every sampled record and
      another one splits each of them too, a long row's message says so and
      names the one that splits them into the most fields. For a comma file
      without quotes, byte-order mark, CR line ends or long rows this writes
      ``compress_csv``'s bytes.
    - ``"plain"``: ``compress_csv``'s rules and bytes for every input: every
      comma splits, quotes are text, lines end at LF, the first line names
      the columns, long rows are cut without a word; a line longer than
      ``max_record_bytes`` is refused.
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
    (which bounds memory on a file with no line end). Invalid UTF-8 raises
    ``compress_csv``'s ``OSError`` ("stream did not contain valid UTF-8")
    followed by the file, line and byte offset and the encoding to pass.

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

    ``csv_path`` may be a compressed file (gzip, zstd, zip with one member,
    bzip2, xz: told by its first bytes, not its name), or a binary file
    object (``sys.stdin.buffer``, an open file, anything with ``readinto``
    or ``read``), read once; a stream's total for ``progress`` is 0 and
    ``types="infer"`` is refused on it, since inferring reads the input
    twice. The text's encoding is a CsvFormat's ``encoding``, or with "auto"
    and "plain" the ``encoding`` keyword: "utf-8" (the default), "latin-1",
    "cp1252" or "utf-16" (byte order from its byte-order mark); other text
    is transcoded to UTF-8, by the workers chunk by chunk for the two
    single-byte encodings, as it is read for UTF-16. An ``encoding`` that differs from
    the CsvFormat's is refused.

    ``monitor`` (a ``drux_fileformat.PyPerformanceMonitor``) receives, per
    chunk, the CSV bytes read and the file bytes written with their
    durations, and at the end the compression, rows and columns and the
    process's memory; a failed conversion counts one error.
    """
    threads = check_jobs(jobs)
    if types not in ("str", "infer"):
        raise ValueError(f"types must be 'str' or 'infer', not {types!r}")
    for name, value in (("chunk_rows", chunk_rows), ("max_record_bytes", max_record_bytes)):
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise ValueError(f"{name} must be a positive int, not {value!r}")
    if chunk_rows > 0xFFFFFFFF:
        raise ValueError(f"chunk_rows must be at most {0xFFFFFFFF}, not {chunk_rows}")
    recorder = Recorder(monitor) if monitor is not None else None
    try:
        option = check_option(csv)
        chosen = text_encoding(option, encoding)
        spec = option.native() if isinstance(option, CsvFormat) else option if option == "auto" else None
        (csv_size, drux_size, saved_percent, rows, chunks, seconds, columns, text_bytes,
         read_with) = _native.convert_csv(_source(csv_path), os.fspath(drux_path), threads, types == "infer", level,
                                          chosen, progress, recorder.chunk if recorder else None, spec, chunk_rows,
                                          max_record_bytes)
    except BaseException:
        if recorder:
            recorder.failed()
        raise
    used: CsvFormat | Literal["plain"] = "plain"
    if isinstance(option, CsvFormat):
        used = option
    elif read_with is not None:
        used = sniffed_format(read_with, chosen)
    result = ConvertResult(csv_size, drux_size, saved_percent, rows, chunks, seconds, columns, text_bytes,
                           csv_format=used)
    if recorder:
        recorder.finish(result.text_bytes, result.drux_size, result.rows, result.columns)
    return result
