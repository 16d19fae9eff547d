"""Arrow-native scans: ``drux.scan(source, columns=, filters=)`` and its ``Scan``.

A ``Scan`` is one or more open files and a checked request; the native
module decodes the chosen column blocks of the chunks that can match
straight into Arrow buffers and hands them out through the Arrow PyCapsule
interface, so pyarrow, polars, DuckDB and others read it without a copy and
without this package importing them. Filters follow pyarrow.parquet's
convention and are turned here into the plain list of conjunctions the
native module takes. A source of several files is one stream: the native
module chains the files' streams, and every file must have the same columns.

Column types in Arrow: int64, float64, bool, utf8, binary; object, list and
map columns as large_utf8 JSON text (object -> JSON object, list -> JSON
array, map -> array of [key, value] pairs, bytes -> hex text, a non-finite
float -> null). Deliberately not here: any decoding in Python, or casting
to a requested schema (the consumer casts).
"""

from __future__ import annotations

import datetime
import glob
import os
import time
from collections.abc import Mapping, Sequence
from typing import Any

from . import _native
from ._jobs import check_jobs
from ._monitoring import Monitor, resident_memory

PathLike = str | os.PathLike[str]
# A path, a directory (its *.drux files), a glob pattern, or a list of paths.
Source = PathLike | Sequence[PathLike]

# The native module's operator codes, in the order of its FilterOp.
_OPERATORS = {"==": 0, "=": 0, "!=": 1, "<": 2, "<=": 3, ">": 4, ">=": 5, "in": 6, "not in": 7}
_SET_OPERATORS = {"in", "not in"}


def _is_term(item: object) -> bool:
    return isinstance(item, tuple) and len(item) == 3 and isinstance(item[0], str)


def normalise_filters(filters: Sequence[Any] | None) -> list[list[tuple[str, int, list[Any]]]] | None:
    """pyarrow.parquet's filters as conjunctions of (column, operator code, values).

    A list of (column, op, value) tuples is one conjunction; a list of such
    lists is their disjunction. An empty list filters nothing out.
    """
    if filters is None:
        return None
    if isinstance(filters, (str, bytes)) or not isinstance(filters, Sequence):
        raise TypeError("filters must be a list of (column, op, value) tuples or a list of such lists")
    items = list(filters)
    if not items:
        return None
    groups = [items] if all(_is_term(item) for item in items) else items
    result = []
    for group in groups:
        if isinstance(group, (str, bytes)) or not isinstance(group, Sequence) or not group:
            raise TypeError("filters must be a list of (column, op, value) tuples or a list of non-empty such lists")
        conjunction = []
        for term in group:
            if not _is_term(term):
                raise TypeError(f"a filter term must be a (column, op, value) tuple, not {term!r}")
            name, op, value = term
            if op not in _OPERATORS:
                raise ValueError(f"unknown filter operator {op!r}; expected one of {', '.join(_OPERATORS)}")
            if op in _SET_OPERATORS:
                if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
                    raise TypeError(f"operator {op!r} needs a collection of values, not {value!r}")
                values = list(value)
            else:
                values = [value]
            conjunction.append((name, _OPERATORS[op], values))
        result.append(conjunction)
    return result


def expand_source(source: Source) -> list[str]:
    """The files of a source, in order: a directory's ``*.drux`` files and a glob's matches sorted."""
    if isinstance(source, (str, os.PathLike)):
        text = os.fspath(source)
        if os.path.isdir(text):
            paths = sorted(os.path.join(text, name) for name in os.listdir(text)
                           if name.endswith(".drux") and os.path.isfile(os.path.join(text, name)))
            if not paths:
                raise FileNotFoundError(f"directory {text!r} holds no .drux file")
            return paths
        if glob.has_magic(text):
            paths = sorted(glob.glob(text))
            if not paths:
                raise FileNotFoundError(f"no file matches {text!r}")
            return paths
        return [text]
    if isinstance(source, bytes) or not isinstance(source, Sequence):
        raise TypeError("source must be a path, a directory, a glob pattern or a list of paths")
    paths = [os.fspath(path) for path in source]
    if not paths:
        raise FileNotFoundError("the list of DRUX files is empty")
    return paths


def check_same_columns(first: str, first_columns: list[tuple[str, str]], path: str,
                       columns: list[tuple[str, str]]) -> None:
    """Refuses a file whose columns differ from the first file's, naming both files and the column."""
    if columns == first_columns:
        return
    for index in range(max(len(first_columns), len(columns))):
        mine = first_columns[index] if index < len(first_columns) else None
        theirs = columns[index] if index < len(columns) else None
        if mine == theirs:
            continue
        if mine is None or theirs is None:
            name = (theirs or mine or ("?", ""))[0]
            raise _native.DruxError(f"{path!r} and {first!r} differ at column {index} ({name!r}): "
                                    f"one file has {len(columns)} columns, the other {len(first_columns)}; "
                                    "every file of a dataset must have the same columns")
        if mine[0] != theirs[0]:
            raise _native.DruxError(f"{path!r} has column {theirs[0]!r} where {first!r} has {mine[0]!r} "
                                    f"(column {index}); every file of a dataset must have the same columns")
        raise _native.DruxError(f"column {mine[0]!r} is {theirs[1]} in {path!r} but {mine[1]} in {first!r}; "
                                "every file of a dataset must have the same column types")


# Typed reads of text columns: the native module's TextParse codes by type name
# (pyarrow's names of the same types included).
TEXT_TYPES = {"int64": 1, "float64": 2, "double": 2, "bool": 3, "date32": 4, "date32[day]": 4, "timestamp[s]": 5,
              "timestamp[ms]": 6, "timestamp[us]": 7, "timestamp[ns]": 8}
_UNITS_PER_SECOND = {5: 1, 6: 1000, 7: 1000_000, 8: 1000_000_000}
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def typed_request(schema: Mapping[str, Any] | None) -> dict[str, int] | None:
    """The TextParse code of each column ``schema`` names (a type name or a pyarrow type)."""
    if schema is None:
        return None
    if not isinstance(schema, Mapping):
        raise TypeError('schema must be a dict of column name to type, such as {"amount": "float64"}')
    codes = {}
    for name, type_ in schema.items():
        code = TEXT_TYPES.get(str(type_))
        if code is None:
            raise ValueError(f"column {name!r}: cannot read text as {type_!s}; "
                             f"the types are {', '.join(sorted(TEXT_TYPES))}")
        codes[name] = code
    return codes


def typed_value(code: int, value: Any) -> Any:
    """A filter value for a typed read: dates as days since 1970-01-01, timestamps (naive ones as UTC) as
    their count of the column's unit, exact or as a float between two counts."""
    if code == 4 and isinstance(value, datetime.date) and not isinstance(value, datetime.datetime):
        return (value - datetime.date(1970, 1, 1)).days
    if code in _UNITS_PER_SECOND and isinstance(value, datetime.datetime):
        moment = value if value.tzinfo is not None else value.replace(tzinfo=datetime.timezone.utc)
        delta = moment - _EPOCH
        micros = (delta.days * 86400 + delta.seconds) * 1000_000 + delta.microseconds
        units = micros * _UNITS_PER_SECOND[code]
        return units // 1000_000 if units % 1000_000 == 0 else units / 1000_000
    return value


def typed_filters(filters: list[list[tuple[str, int, list[Any]]]] | None,
                  typed: dict[str, int] | None) -> list[list[tuple[str, int, list[Any]]]] | None:
    if filters is None or not typed:
        return filters
    return [[(name, op, [typed_value(typed[name], v) for v in values]) if name in typed else (name, op, values)
             for name, op, values in conjunction] for conjunction in filters]


class Scan:
    """A scan of one or more DRUX files: the Arrow PyCapsule interface over their matching chunks.

    Every ``__arrow_c_stream__`` call starts a fresh stream with one record
    batch per chunk that holds a matching row, file after file. ``stats``
    tells how many chunks, blocks and bytes the streams of this scan read
    and skipped, over all its files.

    With a monitor, each helper (``to_arrow``, ``to_pandas``, ``to_polars``)
    records its whole stream once it ends: the block bytes read with the
    time taken, the rows and columns, the memory, or one error. A consumer
    that takes the capsule itself goes unrecorded: the stream's callbacks
    never touch the interpreter, so they cannot call a Python monitor.
    """

    __slots__ = ("_parts", "_monitor")

    def __init__(self, parts: _native.Scan | Sequence[tuple[str, _native.Scan]],
                 monitor: Monitor | None = None) -> None:
        self._parts = [("", parts)] if isinstance(parts, _native.Scan) else list(parts)
        if not self._parts:
            raise ValueError("a Scan needs at least one file")
        self._monitor = monitor

    @property
    def paths(self) -> list[str]:
        """The files scanned, in order."""
        return [path for path, _ in self._parts]

    @property
    def column_names(self) -> list[str]:
        return self._parts[0][1].names()

    @property
    def stats(self) -> dict[str, int]:
        """chunks_read, chunks_skipped, blocks_read, blocks_skipped, bytes_read, bytes_skipped so far."""
        total: dict[str, int] = {}
        for _, part in self._parts:
            for name, value in part.stats().items():
                total[name] = total.get(name, 0) + value
        return total

    def __arrow_c_schema__(self) -> object:
        return self._parts[0][1].schema_capsule()

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        # A requested schema is a hint the consumer casts to itself.
        if len(self._parts) == 1:
            return self._parts[0][1].stream_capsule()
        return _native.chain_streams([(part.stream_capsule(), path) for path, part in self._parts])

    def raise_failure(self) -> None:
        """Raises the first error a stream of this scan met (DruxError, OSError or MemoryError, naming the file); else nothing."""
        for path, part in self._parts:
            try:
                part.raise_failure()
            except (_native.DruxError, OSError, MemoryError) as failure:
                if len(self._parts) == 1 or path in str(failure):
                    raise
                raise type(failure)(f"{path}: {failure}") from failure

    def _consume(self, read: Any) -> Any:
        """Runs a consumer; a failure of the file comes back as DruxError, OSError or MemoryError."""
        before = self.stats["bytes_read"]
        start = time.perf_counter()
        try:
            result = read()
        except Exception as error:
            if self._monitor is not None:
                self._monitor.record_error()
            try:
                self.raise_failure()
            except (_native.DruxError, OSError, MemoryError) as failure:
                raise failure from error
            raise
        if self._monitor is not None:
            read_bytes = self.stats["bytes_read"] - before
            if read_bytes:
                self._monitor.record_read(read_bytes, (time.perf_counter() - start) * 1000.0)
            self._monitor.record_rows_columns(len(result), len(self.column_names))
            self._monitor.update_memory(*resident_memory())
        return result

    # The helpers return their library's objects, typed Any: none of the
    # libraries is a dependency, and not all of them ship types.
    def to_arrow(self) -> Any:
        """A pyarrow.Table of the whole scan."""
        import pyarrow  # type: ignore[import-untyped]

        return self._consume(lambda: pyarrow.table(self))

    def to_pandas(self) -> Any:
        """A pandas.DataFrame, through pyarrow."""
        return self.to_arrow().to_pandas()

    def to_polars(self) -> Any:
        """A polars.DataFrame read from the stream."""
        import polars

        return self._consume(lambda: polars.DataFrame(self))

    def __repr__(self) -> str:
        return f"Scan(columns={self.column_names!r})"


def check_columns_argument(columns: Sequence[str] | None) -> None:
    if columns is not None and (isinstance(columns, str) or not isinstance(columns, Sequence)):
        raise TypeError("columns must be a list of column names")


def check_scan_jobs(jobs: int | None) -> int:
    """The jobs rule, in the words the scan has always refused a count below 1 with."""
    return check_jobs(jobs, "jobs must be a positive int")


class TypedRead:
    """How text columns are read: the TextParse code per column, the null texts, and errors as nulls."""

    __slots__ = ("codes", "null_values", "errors_to_null")

    def __init__(self, schema: Mapping[str, Any] | None, null_values: Sequence[str] | None,
                 errors: str = "raise") -> None:
        if errors not in ("raise", "null"):
            raise ValueError('errors must be "raise" or "null"')
        if null_values is not None and (isinstance(null_values, str) or not isinstance(null_values, Sequence)):
            raise TypeError("null_values must be a list of str")
        self.codes = typed_request(schema) or {}
        self.null_values = [""] if null_values is None else list(null_values)
        self.errors_to_null = errors == "null"

    def native_arguments(self) -> dict[str, Any]:
        if not self.codes:
            return {}
        return {"typed": list(self.codes.items()), "null_values": self.null_values,
                "errors_to_null": self.errors_to_null}


def open_parts(paths: Sequence[str], columns: Sequence[str] | None, filters: Any,
               keys: Mapping[str, bytes] | None, jobs: int,
               chunks: Sequence[tuple[int, int]] | None = None,
               typed: TypedRead | None = None, rows_wanted: int = 0) -> list[tuple[str, _native.Scan]]:
    """One native scan per file (over ``chunks[i]`` of file i when given), after checking the files agree.

    ``rows_wanted`` (0: all) tells the streams that their reader may stop
    after that many rows, so they decode ahead no further.
    """
    key_map = {name: bytes(key) for name, key in (keys or {}).items()} or None
    typed_arguments = typed.native_arguments() if typed is not None else {}
    filters = typed_filters(filters, typed.codes if typed is not None else None)
    column_list = None if columns is None else list(columns)
    parts = []
    first_columns: list[tuple[str, str]] = []
    for index, path in enumerate(paths):
        first_chunk, end_chunk = chunks[index] if chunks is not None else (0, 2**32 - 1)
        try:
            native = _native.Scan(path, column_list, filters, key_map, jobs, first_chunk, end_chunk,
                                  rows_wanted=rows_wanted, **typed_arguments)
        except (KeyError, TypeError, _native.DruxError):
            # A file that differs from the first is the fault to name, not the request.
            if index > 0:
                check_same_columns(paths[0], first_columns, path, _native.Scan(path, []).file_columns())
            raise
        if index == 0:
            first_columns = native.file_columns()
        else:
            check_same_columns(paths[0], first_columns, path, native.file_columns())
        parts.append((path, native))
    return parts


def scan(
    source: Source,
    *,
    columns: Sequence[str] | None = None,
    filters: Sequence[Any] | None = None,
    keys: Mapping[str, bytes] | None = None,
    jobs: int | None = None,
    monitor: Monitor | None = None,
    schema: Mapping[str, Any] | None = None,
    null_values: Sequence[str] | None = None,
    errors: str = "raise",
) -> Scan:
    """Open ``source`` for an Arrow-native scan.

    ``source`` is a file, a directory (every ``*.drux`` in it, sorted), a
    glob pattern (its matches, sorted) or a list of paths; every file must
    have the same column names and types. ``columns`` picks and orders the
    columns (only their blocks are read); ``filters`` keeps the rows that
    match, in pyarrow.parquet's convention, and chunks that cannot match are
    skipped from the footer's statistics; ``keys`` maps encrypted column
    names to 32-byte keys; ``jobs`` threads decode blocks side by side, those
    of the next few chunks too when fewer columns than threads are read
    (default: the cores this process may use); ``monitor`` records what
    the helpers read (see ``Scan``).

    ``schema`` reads string columns as typed Arrow columns with real nulls
    (``{"amount": "float64", "n": "int64", "ok": "bool", "day": "date32",
    "at": "timestamp[s]"}``; ms, us and ns too): a cell in ``null_values``
    (default: the empty cell) is null, and a cell that does not parse is an
    error naming the file, column, chunk and row, or a null with
    ``errors="null"``. Filters on such a column compare typed values (dates
    and datetimes for the temporal types).
    """
    check_columns_argument(columns)
    jobs = check_scan_jobs(jobs)
    parts = open_parts(expand_source(source), columns, normalise_filters(filters), keys, jobs,
                       typed=TypedRead(schema, null_values, errors))
    return Scan(parts, monitor)
