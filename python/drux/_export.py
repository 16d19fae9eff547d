"""``drux export``: a DRUX file (or its chosen columns and matching rows) as CSV, Parquet or Arrow IPC.

Everything goes through ``drux.scan`` one record batch (one chunk) at a
time, so memory holds one batch whatever the file size. Parquet and Arrow IPC
are written by pyarrow from the batches as they come; CSV cells are rendered
as ``drux cat`` renders them and quoted the RFC 4180 way (a field is quoted
when it holds a comma, a quote, a line break or white space at an end, and so
is a row's only field when it is empty, which would otherwise be a blank line).
The output is written beside its target and renamed into place once
complete. Deliberately not here: other formats (pyarrow writes those from a
``drux.scan`` in a few lines) and the reader limits (the scan keeps to the
default ones).
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, TextIO

from ._native import DruxError
from ._render import render_cell
from ._scan import PathLike, scan

FORMATS = ("csv", "parquet", "arrow")
SUFFIXES = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet",
            ".arrow": "arrow", ".feather": "arrow", ".ipc": "arrow"}


def format_of(out: PathLike, format: str | None) -> str:
    """The format asked for, else the one OUT's suffix names."""
    if format is not None:
        if format not in FORMATS:
            raise ValueError(f"unknown export format {format!r}; expected one of {', '.join(FORMATS)}")
        return format
    suffix = os.path.splitext(os.fspath(out))[1].lower()
    if suffix not in SUFFIXES:
        raise ValueError(f"{os.fspath(out)}: cannot tell the format from the suffix {suffix!r}; "
                         f"name it .csv, .parquet or .arrow, or pass format= (--format) csv, parquet or arrow")
    return SUFFIXES[suffix]


# What makes a field need quotes: a comma, a quote or a line break anywhere, or
# white space at either end (Python's str.isspace set and Unicode separators),
# which a reader that trims fields would otherwise drop.
SPACE = r"[\s\x0b\x1c-\x1f\x85\p{Z}]"
NEEDS_QUOTES = rf'[,"\r\n]|^{SPACE}|{SPACE}$'


def csv_field(text: str) -> str:
    """One field with RFC 4180 quoting where it needs it (the header's names)."""
    if not text or ("," not in text and '"' not in text and "\n" not in text and "\r" not in text
                    and not text[0].isspace() and not text[-1].isspace()):
        return text
    return '"' + text.replace('"', '""') + '"'


def rendered(pyarrow: Any, column: Any) -> Any:
    """A column's cells as drux cat renders them: integers and booleans cast by Arrow (the same decimal and
    true/false), text and JSON as they are, floats and bytes cell by cell through render_cell."""
    kind = column.type
    types = pyarrow.types
    if types.is_string(kind) or types.is_large_string(kind) or types.is_integer(kind) or types.is_boolean(kind):
        text = column.cast(pyarrow.large_string())
    else:
        text = pyarrow.array([render_cell(value) for value in column.to_pylist()], pyarrow.large_string())
    return text.fill_null("")


def csv_lines(pyarrow: Any, batch: Any) -> list[str]:
    """The batch's rows as CSV lines, built column-wise by Arrow's string kernels."""
    compute = pyarrow.compute
    quote, nothing, comma = (pyarrow.scalar(text, pyarrow.large_string()) for text in ('"', "", ","))
    fields = []
    for column in batch.columns:
        text = rendered(pyarrow, column)
        needs_quotes = compute.match_substring_regex(text, NEEDS_QUOTES)
        if batch.num_columns == 1:  # an empty only field would make a blank line, which readers skip
            needs_quotes = compute.or_(needs_quotes, compute.equal(text, ""))
        quoted = compute.binary_join_element_wise(quote, compute.replace_substring(text, '"', '""'), quote, nothing)
        fields.append(compute.if_else(needs_quotes, quoted, text))
    if not fields:
        return []
    lines: list[str] = compute.binary_join_element_wise(*fields, comma).to_pylist()
    return lines


def write_csv(pyarrow: Any, batches: Iterable[Any], names: Sequence[str], out: TextIO) -> int:
    out.write('""\n' if list(names) == [""] else ",".join(map(csv_field, names)) + "\n")
    rows = 0
    for batch in batches:
        lines = csv_lines(pyarrow, batch)
        if lines:
            out.write("\n".join(lines))
            out.write("\n")
        rows += batch.num_rows
    return rows


def export(
    path: PathLike,
    out: PathLike,
    *,
    format: str | None = None,
    columns: Sequence[str] | None = None,
    filters: Sequence[Any] | None = None,
    keys: Mapping[str, bytes] | None = None,
) -> int:
    """Write the scan of ``path`` (``columns``, ``filters`` and ``keys`` as for ``drux.scan``) to ``out``
    as CSV, Parquet or Arrow IPC (a file, not a stream); returns the rows written. Needs pyarrow."""
    chosen = format_of(out, format)
    try:
        import pyarrow  # type: ignore[import-untyped]
        import pyarrow.compute  # type: ignore[import-untyped]
    except ModuleNotFoundError:
        raise ModuleNotFoundError("exporting needs pyarrow: pip install 'drux_fileformat[arrow]'") from None
    source = scan(path, columns=columns, filters=filters, keys=keys)
    reader = pyarrow.RecordBatchReader.from_stream(source)
    target = os.path.abspath(os.fspath(out))
    handle, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", dir=os.path.dirname(target))
    try:
        os.fchmod(handle, 0o666 & ~current_umask())  # as a plain open() would have made it
        if chosen == "csv":
            with open(handle, "w", encoding="utf-8", newline="") as text:
                rows = write_csv(pyarrow, reader, source.column_names, text)
        else:
            os.close(handle)
            rows = write_arrow_file(pyarrow, reader, temporary, chosen)
        os.replace(temporary, target)
    except BaseException as error:
        os.unlink(temporary)
        if isinstance(error, Exception):
            try:
                source.raise_failure()  # the file's own error, when the stream failed on it
            except (DruxError, OSError, MemoryError) as failure:
                raise failure from error
        raise
    return rows


def current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_arrow_file(pyarrow: Any, reader: Any, path: str, format: str) -> int:
    rows = 0
    if format == "parquet":
        import pyarrow.parquet  # type: ignore[import-untyped,no-redef]

        with pyarrow.parquet.ParquetWriter(path, reader.schema) as writer:
            for batch in reader:
                writer.write_batch(batch)
                rows += batch.num_rows
    else:
        with pyarrow.OSFile(path, "wb") as sink, pyarrow.ipc.new_file(sink, reader.schema) as writer:
            for batch in reader:
                writer.write_batch(batch)
                rows += batch.num_rows
    return rows
