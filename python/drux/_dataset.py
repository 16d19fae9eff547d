"""Many DRUX files as one pyarrow Dataset: ``drux.dataset(source, columns=, schema=, null_values=)``.

DuckDB (1.5 and later) and polars push a query's columns and filter into a
``pyarrow.dataset.Dataset``: DuckDB calls ``scanner(columns=, filter=)`` and
reads its ``to_reader()``, polars' ``scan_pyarrow_dataset`` calls
``to_batches(columns=, filter=, batch_size=)``. pyarrow's Dataset is an
extension type whose own methods need a C++ dataset behind them, so the
subclass here overrides every public method and answers it from the scan.

The idea that keeps filters exact: a pyarrow expression is read back as a
tree from its own serialised form (the one pickling uses), each conjunct of
its top-level AND that is made of comparisons, ``isin``, ``is_null``,
``is_valid``, AND, OR, NOT and ``if_else(c, t, null)`` (DuckDB's IN) over a
column and literals becomes the scan's
filter (chunks skipped by their statistics and membership filters, rows
filtered exactly in C++); when any part cannot be translated, the whole
expression is also applied by pyarrow to each batch, so nothing is dropped.

Deliberately not here: fragments (a file is not exposed as a pyarrow
Fragment), projections by expression, and writing.
"""

from __future__ import annotations

import functools
import math
import threading
from collections.abc import Generator, Iterator, Sequence
from typing import Any, TypedDict, Unpack

from . import _native
from ._scan import (Scan, Source, TypedRead, check_columns_argument, check_same_columns, check_scan_jobs, expand_source,
                    normalise_filters, open_parts)

# pyarrow's function names, and the scan's operator for a field on the left.
_COMPARISONS = {"equal": "==", "not_equal": "!=", "less": "<", "less_equal": "<=", "greater": ">",
                "greater_equal": ">="}
_NEGATED = {"==": "!=", "!=": "==", "<": ">=", "<=": ">", ">": "<=", ">=": "<", "in": "not in", "not in": "in"}
_MIRRORED = {"==": "==", "!=": "!=", "<": ">", "<=": ">=", ">": "<", ">=": "<="}
# Beyond this many conjunctions a translated OR of ANDs is left to pyarrow.
_MOST_CONJUNCTIONS = 64

Term = tuple[str, str, Any]
Disjunction = list[list[Term]]  # OR of ANDs; [] is false, [[]] is true


class Untranslatable(Exception):
    """A part of an expression the scan's filters cannot express."""


def _expression_tree(expression: Any) -> Any:
    """The expression as nested tuples: ("field", name), ("literal", scalar), ("call", name, args, options).

    The options of ``is_in`` are (value set array, null matching behaviour).

    Read from the Arrow IPC file pickling makes of it: a record batch of the
    literals and options, and schema metadata naming the nodes in prefix
    order ("call", its arguments, "options", "end").
    """
    import pyarrow  # type: ignore[import-untyped]

    reduced = expression.__reduce__()
    if len(reduced) < 2 or len(reduced[1]) != 1:
        raise Untranslatable("unknown serialised form")
    table = pyarrow.ipc.open_file(reduced[1][0]).read_all()
    pairs = _native.schema_metadata(table.schema.__arrow_c_schema__())
    position = 0

    def value(index: bytes) -> Any:
        return table.column(int(index))[0]

    def node() -> Any:
        nonlocal position
        if position >= len(pairs):
            raise Untranslatable("truncated")
        key, text = pairs[position]
        position += 1
        if key == b"literal":
            return ("literal", value(text))
        if key == b"field_ref":
            return ("field", text.decode())
        if key != b"call":
            raise Untranslatable(f"node {key!r}")
        args = []
        options = None
        while position < len(pairs) and pairs[position][0] != b"end":
            if pairs[position][0] == b"options":
                options = value(pairs[position][1])
                position += 1
            else:
                args.append(node())
        position += 1
        if text == b"is_in" and options is not None:  # as (value set, null matching behaviour)
            options = (options["value_set"].values, options["null_matching_behavior"].as_py())
        return ("call", text.decode(), args, options)

    tree = node()
    if position != len(pairs):
        raise Untranslatable("trailing nodes")
    return tree


def _fields(tree: Any) -> set[str]:
    if tree[0] == "field":
        return {tree[1]}
    if tree[0] == "call":
        return set().union(*(_fields(arg) for arg in tree[2])) if tree[2] else set()
    return set()


class _Translator:
    """Turns expression trees into the scan's OR of ANDs, for the columns of ``schema``.

    ``nullable`` names the columns whose cells can be null (typed reads of
    text): the scan's terms are false on a null cell, "not in" true, as
    pyarrow's comparisons (null, so dropped) and ``isin`` (false) are.
    """

    def __init__(self, schema: Any, nullable: set[str]) -> None:
        self.schema = schema
        self.nullable = nullable

    def disjunction(self, tree: Any, negated: bool = False) -> Disjunction:
        kind = tree[0]
        if kind not in ("literal", "field", "call"):
            raise Untranslatable(f"a node of kind {kind}")
        if kind == "literal":
            scalar = tree[1]
            if not scalar.is_valid or not isinstance(scalar.as_py(), bool):
                raise Untranslatable("a literal that is not true or false")
            return [[]] if scalar.as_py() != negated else []
        if kind == "field":  # a boolean column used as the predicate
            if self.kind(tree[1]) != "bool":
                raise Untranslatable("a column that is not boolean used as a predicate")
            return [[(tree[1], "==", not negated)]]
        _, name, args, options = tree
        if name in ("and", "and_kleene", "or", "or_kleene"):
            if name in ("and", "or") and _fields(tree) & self.nullable:
                # Without Kleene logic a null side makes the whole null: "null or true" drops the row.
                raise Untranslatable(f"{name} over a column with nulls")
            parts = [self.disjunction(arg, negated) for arg in args]
            conjoin = name.startswith("and") != negated
            return _conjoin(parts) if conjoin else [c for part in parts for c in part]
        if name == "invert":
            return self.disjunction(args[0], not negated)
        if name == "if_else" and len(args) == 3 and args[2][0] == "literal" and not args[2][1].is_valid:
            # DuckDB's IN: if_else(c, t, null) holds where c and t do, fails where c holds and t does not.
            return _conjoin([self.disjunction(args[0]), self.disjunction(args[1], negated)])
        if name in _COMPARISONS and len(args) == 2 and args[0] == args[1] and args[0][0] == "field":
            # DuckDB adds `x != x` (NaN) to float comparisons: a stored column has neither NaN nor null.
            column = args[0][1]
            if self.kind(column) == "other" or column in self.nullable:
                raise Untranslatable("a column compared with itself that may hold NaN or null")
            holds = (_COMPARISONS[name] in ("==", "<=", ">=")) != negated
            return [[]] if holds else []
        if name in _COMPARISONS and len(args) == 2:
            op = _COMPARISONS[name]
            if args[0][0] == "literal" and args[1][0] == "field":
                args, op = [args[1], args[0]], _MIRRORED[op]
            if args[0][0] != "field" or args[1][0] != "literal":
                raise Untranslatable("a comparison that is not of a column with a literal")
            return [[self.term(args[0][1], _NEGATED[op] if negated else op, [args[1][1]])]]
        if name == "is_in" and len(args) == 1 and args[0][0] == "field" and options is not None:
            value_set, behaviour = options
            # MATCH: a null cell is not in a set without nulls, so "not in" holds for it, as the scan's does;
            # other behaviours make it null (dropped), which only a plain "in" matches.
            matching = behaviour == 0
            if value_set is None or value_set.null_count:
                raise Untranslatable("a null among the values of isin")
            if negated and not matching and args[0][1] in self.nullable:
                raise Untranslatable("a negated isin whose null cells are null")
            return [[self.term(args[0][1], "not in" if negated else "in", list(value_set))]]
        if name in ("is_null", "is_valid") and len(args) == 1 and args[0][0] == "field":
            column = args[0][1]
            self.kind(column)
            if column in self.nullable or self.schema.field(column).type.id == _large_string_id():
                raise Untranslatable("a null test of a column that has nulls")
            holds = (name == "is_valid") != negated  # no cell of the column is null
            return [[]] if holds else []
        raise Untranslatable(f"function {name}")

    def kind(self, column: str) -> str:
        import pyarrow

        index = self.schema.get_field_index(column)
        if index < 0:
            raise Untranslatable(f"unknown column {column}")
        t = self.schema.field(index).type
        if pyarrow.types.is_integer(t) or pyarrow.types.is_floating(t):
            return "number"
        if pyarrow.types.is_boolean(t):
            return "bool"
        if pyarrow.types.is_string(t):
            return "str"
        if pyarrow.types.is_binary(t):
            return "bytes"
        if pyarrow.types.is_date32(t):
            return "date"
        if pyarrow.types.is_timestamp(t) and t.tz is None:
            return "timestamp"
        return "other"

    def term(self, column: str, op: str, scalars: Sequence[Any]) -> Term:
        import pyarrow

        kind = self.kind(column)
        values = []
        for scalar in scalars:
            t = scalar.type
            value = scalar.as_py() if scalar.is_valid else None
            fits = value is not None and {
                "number": (pyarrow.types.is_integer(t) or pyarrow.types.is_floating(t))
                and not (isinstance(value, float) and math.isnan(value)),
                "bool": pyarrow.types.is_boolean(t),
                "str": pyarrow.types.is_string(t) or pyarrow.types.is_large_string(t)
                or pyarrow.types.is_string_view(t),
                "bytes": pyarrow.types.is_binary(t) or pyarrow.types.is_large_binary(t),
                # Temporal values go to the scan as Python dates and datetimes, turned into counts there.
                "date": pyarrow.types.is_date(t),
                "timestamp": pyarrow.types.is_timestamp(t) and t.tz is None,
            }.get(kind, False)
            if not fits:
                raise Untranslatable(f"a {t} literal against column {column}")
            values.append(value)
        return (column, op, values if op in ("in", "not in") else values[0])


@functools.cache
def _large_string_id() -> int:
    import pyarrow

    return int(pyarrow.large_string().id)


def _conjoin(parts: Sequence[Disjunction]) -> Disjunction:
    result: Disjunction = [[]]
    for part in parts:
        result = [left + right for left in result for right in part]
        if len(result) > _MOST_CONJUNCTIONS:
            raise Untranslatable("too many conjunctions")
    return result


def _top_conjuncts(tree: Any) -> list[Any]:
    if tree[0] == "call" and tree[1] in ("and", "and_kleene"):
        return [c for arg in tree[2] for c in _top_conjuncts(arg)]
    return [tree]


class Plan:
    """A filter split into the scan's filters and what is applied after.

    ``filters`` is None (every row) or the OR of ANDs to push down; ``never``
    when the pushed part is false, so nothing need be read; ``residual`` is
    the whole filter when any part of it stayed untranslated, with the
    columns it reads in ``residual_columns``. ``tree`` is the filter as
    ``_expression_tree`` gives it, or None when it could not be read.
    """

    def __init__(self, expression: Any, tree: Any, schema: Any, nullable: set[str]) -> None:
        self.filters: Disjunction | None = None
        self.never = False
        self.residual: Any = None
        self.residual_columns: list[str] = []
        if expression is None:
            return
        if tree is None:
            self.residual, self.residual_columns = expression, list(schema.names)
            return
        translator = _Translator(schema, nullable)
        pushed: list[Disjunction] = []
        untranslated = False
        for conjunct in _top_conjuncts(tree):
            try:
                pushed.append(translator.disjunction(conjunct))
            except Untranslatable:
                untranslated = True
        try:
            combined = _conjoin(pushed)
        except Untranslatable:
            combined, untranslated = [[]], True
        if not combined:
            self.never = True
        elif all(combined):  # no conjunction is empty (true)
            self.filters = combined
        if untranslated:
            self.residual = expression
            self.residual_columns = sorted(_fields(tree))

    @classmethod
    def of_pyarrow(cls, expression: Any, schema: Any, nullable: set[str]) -> Plan:
        tree = None
        if expression is not None:
            try:
                tree = _expression_tree(expression)
            except Untranslatable:
                pass
        return cls(expression, tree, schema, nullable)


def check_expression(expression: Any, schema: Any) -> None:
    """Refuses a filter that pyarrow cannot evaluate over the dataset's columns, before any file is read."""
    import pyarrow
    import pyarrow.compute  # type: ignore[import-untyped]

    if not isinstance(expression, pyarrow.compute.Expression):
        raise TypeError(f"filter must be a pyarrow.compute.Expression, not {type(expression).__name__}")
    try:
        schema.empty_table().filter(expression)
    except (pyarrow.ArrowInvalid, pyarrow.ArrowNotImplementedError, pyarrow.ArrowTypeError) as error:
        names = ", ".join(schema.names)
        first_line = str(error).splitlines()[0]
        if "No match for FieldRef" in first_line:
            raise KeyError(f"filter {expression} names a column the dataset lacks; it has: {names}") from None
        raise ValueError(f"filter {expression} cannot be evaluated over the dataset's columns ({names}): "
                         f"{first_line}") from None


def _and(left: Any, right: Any) -> Any:
    if left is None:
        return right
    return left if right is None else left & right


class DruxScanner:
    """One request over a dataset: the columns, the filter and the batch size, read afresh by each call.

    It offers what engines call on a pyarrow Scanner: ``to_reader``,
    ``to_batches``, ``to_table``, ``head``, ``count_rows``, ``take``,
    ``projected_schema`` and ``dataset_schema``.
    """

    def __init__(self, dataset: Any, columns: Sequence[str] | None, filter: Any, batch_size: int | None) -> None:
        import pyarrow

        if isinstance(columns, dict):
            raise TypeError("columns must be a list of column names; projections by expression are not supported")
        check_columns_argument(columns)
        schema = dataset.schema
        names = list(schema.names) if columns is None else list(columns)
        for name in names:
            if schema.get_field_index(name) < 0:
                raise KeyError(f"no column {name!r}; the dataset has: {', '.join(schema.names)}")
        if batch_size is not None and (isinstance(batch_size, bool) or not isinstance(batch_size, int)
                                       or batch_size < 1):
            raise ValueError("batch_size must be a positive int")
        if filter is not None:
            check_expression(filter, schema)
        self.dataset = dataset
        self.columns = names
        self.filter = filter
        self.batch_size = batch_size
        self.plan = Plan.of_pyarrow(filter, schema, dataset._nullable)
        self.dataset_schema = schema
        self.projected_schema = pyarrow.schema([schema.field(name) for name in names])

    def _read_columns(self) -> list[str]:
        extra = [name for name in self.plan.residual_columns if name not in self.columns]
        return self.columns + extra

    def to_batches(self, rows_wanted: int | None = None) -> Generator[Any, None, None]:
        if self.plan.never:
            return
        stream = self.dataset._batches(self._read_columns(), self.plan.filters, rows_wanted)
        try:
            for batch in stream:
                if self.plan.residual is not None:
                    batch = batch.filter(self.plan.residual)
                if len(self.columns) != batch.num_columns:
                    batch = batch.select(self.columns)
                if batch.num_rows == 0:
                    continue
                size = self.batch_size or batch.num_rows
                for start in range(0, batch.num_rows, size):
                    yield batch.slice(start, size)
        finally:
            stream.close()

    def to_reader(self) -> Any:
        import pyarrow

        return pyarrow.RecordBatchReader.from_batches(self.projected_schema, self.to_batches())

    def to_table(self) -> Any:
        import pyarrow

        return pyarrow.Table.from_batches(list(self.to_batches()), schema=self.projected_schema)

    def head(self, num_rows: int) -> Any:
        import pyarrow

        batches = []
        left = num_rows
        if left > 0:
            stream = self.to_batches(rows_wanted=num_rows)
            try:
                for batch in stream:
                    batches.append(batch.slice(0, left))
                    left -= batches[-1].num_rows
                    if left <= 0:
                        break
            finally:
                stream.close()  # the scan's stream and its threads go now, and its reads are counted
        return pyarrow.Table.from_batches(batches, schema=self.projected_schema)

    def count_rows(self) -> int:
        if self.filter is None:
            return sum(self.dataset._footer_rows())
        counting = DruxScanner(self.dataset, [], self.filter, None)
        return sum(batch.num_rows for batch in counting.to_batches())

    def take(self, indices: Any) -> Any:
        """The rows at ``indices`` among those the filter keeps; without a filter only their chunks are read."""
        if self.filter is None:
            return self.dataset._take_rows(self.columns, indices)
        return self.to_table().take(indices)

    def scan_batches(self) -> Any:
        raise NotImplementedError("scan_batches: a DRUX dataset has no fragments; use to_batches")


@functools.cache
def dataset_class() -> type:
    """The pyarrow.dataset.Dataset subclass, made once pyarrow is imported."""
    import pyarrow
    import pyarrow.dataset  # type: ignore[import-untyped]

    class DruxDataset(pyarrow.dataset.Dataset):  # type: ignore[misc]
        """DRUX files as one pyarrow Dataset; see ``drux.dataset``."""

        def __init__(self, paths: list[str], columns: list[str] | None, keys: Any, jobs: int,
                     typed: TypedRead, filter: Any = None) -> None:
            # pyarrow's own __init__ refuses to run: there is no C++ dataset behind this one.
            self._paths = paths
            self._columns = columns
            self._keys = keys
            self._jobs = jobs
            self._typed = typed
            self._filter = filter
            self._nullable: set[str] = set(typed.codes)
            self._lock = threading.Lock()
            self._stats: dict[str, int] = {}
            # Every file is opened once to check it; the scans open them again, one at a time.
            opened = open_parts(paths, columns, None, keys, 1, typed=typed)
            self._schema = pyarrow.schema(Scan(opened[:1]))
            self._file_columns = opened[0][1].file_columns()
            self._chunk_rows = [part.chunk_rows() for _, part in opened]

        def __reduce__(self) -> Any:
            return (_rebuild, (self._paths, self._columns, self._keys, self._jobs, self._typed, self._filter))

        def __setstate__(self, state: Any) -> None:
            raise TypeError("a DRUX dataset is rebuilt by drux.dataset, not from pyarrow state")

        @property
        def schema(self) -> Any:
            return self._schema

        @property
        def paths(self) -> list[str]:
            return list(self._paths)

        @property
        def stats(self) -> dict[str, int]:
            """The scans' counters summed over every read through this dataset."""
            with self._lock:
                return dict(self._stats)

        @property
        def partition_expression(self) -> Any:
            import pyarrow.compute

            return pyarrow.compute.scalar(True)

        def _add_stats(self, stats: dict[str, int], counted: dict[str, int] | None = None) -> dict[str, int]:
            """Adds what a scan's ``stats`` hold beyond those already ``counted``; returns ``stats``."""
            with self._lock:
                for name, value in stats.items():
                    self._stats[name] = self._stats.get(name, 0) + value - (counted or {}).get(name, 0)
            return stats

        def _footer_rows(self) -> list[int]:
            return [sum(rows) for rows in self._chunk_rows]

        def _take_rows(self, columns: list[str], indices: Any) -> Any:
            """The rows at ``indices`` (of the whole dataset) of ``columns``, reading only the chunks holding them."""
            import numpy

            wanted = numpy.asarray(pyarrow.array(indices, pyarrow.int64()).to_numpy(zero_copy_only=False))
            chunks = [(f, c, rows) for f, per_file in enumerate(self._chunk_rows) for c, rows in enumerate(per_file)]
            starts = numpy.cumsum([0] + [rows for _, _, rows in chunks])
            if len(wanted) and (wanted.min() < 0 or wanted.max() >= starts[-1]):
                raise IndexError(f"take: indices must lie in [0, {starts[-1]}) rows of the dataset")
            holding = numpy.searchsorted(starts, wanted, side="right") - 1
            tables, offsets, offset = [], {}, 0
            for position in sorted(set(holding.tolist())):
                f, c, rows = chunks[position]
                part = open_parts([self._paths[f]], columns, None, self._keys, self._jobs, chunks=[(c, c + 1)],
                                  typed=self._typed)
                scan = Scan(part)
                tables.append(pyarrow.table(scan))
                self._add_stats(scan.stats)
                offsets[position] = offset - int(starts[position])
                offset += rows
            read = pyarrow.concat_tables(tables) if tables else self.schema.empty_table().select(columns)
            return read.take(pyarrow.array(wanted + numpy.array([offsets[p] for p in holding.tolist()], dtype=int)))

        def _batches(self, columns: list[str], filters: Disjunction | None,
                     rows_wanted: int | None = None) -> Generator[Any, None, None]:
            """The record batches of ``columns`` where ``filters`` hold, file after file.

            Each file is opened when its turn comes and closed when it is
            read, so a dataset of many files holds one open file at a time;
            its columns are checked against the first file's. A reader that
            may stop after ``rows_wanted`` rows says so, and the streams
            decode ahead no further than those rows need.
            """
            normalised = normalise_filters(filters)
            rows_given = 0
            for path in self._paths:
                wanted = 0 if rows_wanted is None else max(rows_wanted - rows_given, 1)
                scan = Scan(open_parts([path], columns, normalised, self._keys, self._jobs, typed=self._typed,
                                       rows_wanted=wanted))
                if path != self._paths[0]:
                    check_same_columns(self._paths[0], self._file_columns, path, scan._parts[0][1].file_columns())
                reader = pyarrow.RecordBatchReader.from_stream(scan)
                counted: dict[str, int] = {}
                try:
                    for batch in reader:
                        # Counted before the batch leaves: a consumer may stop and keep the generator.
                        counted = self._add_stats(scan.stats, counted)
                        rows_given += batch.num_rows
                        yield batch
                except Exception as error:
                    try:
                        scan.raise_failure()
                    except (_native.DruxError, OSError) as failure:
                        raise failure from error
                    raise
                finally:
                    reader.close()
                    self._add_stats(scan.stats, counted)

        def scanner(self, columns: Sequence[str] | None = None, filter: Any = None,
                    batch_size: int | None = None, **options: Any) -> DruxScanner:
            """A scanner of ``columns`` (all when None) of the rows where ``filter`` holds."""
            return DruxScanner(self, columns, _and(self._filter, filter), batch_size)

        def to_batches(self, columns: Sequence[str] | None = None, filter: Any = None,
                       batch_size: int | None = None, **options: Any) -> Iterator[Any]:
            return self.scanner(columns, filter, batch_size).to_batches()

        def to_reader(self, columns: Sequence[str] | None = None, filter: Any = None,
                      batch_size: int | None = None, **options: Any) -> Any:
            """A pyarrow.RecordBatchReader of the request, as ``scanner(...).to_reader()``."""
            return self.scanner(columns, filter, batch_size).to_reader()

        def to_table(self, columns: Sequence[str] | None = None, filter: Any = None,
                     batch_size: int | None = None, **options: Any) -> Any:
            return self.scanner(columns, filter, batch_size).to_table()

        def head(self, num_rows: int, columns: Sequence[str] | None = None, filter: Any = None,
                 batch_size: int | None = None, **options: Any) -> Any:
            return self.scanner(columns, filter, batch_size).head(num_rows)

        def count_rows(self, filter: Any = None, batch_size: int | None = None, **options: Any) -> int:
            """The rows where ``filter`` holds; without a filter from the footers alone."""
            return self.scanner([], filter, batch_size).count_rows()

        def take(self, indices: Any, columns: Sequence[str] | None = None, filter: Any = None,
                 batch_size: int | None = None, **options: Any) -> Any:
            return self.scanner(columns, filter, batch_size).take(indices)

        def filter(self, expression: Any) -> Any:
            """This dataset with ``expression`` applied to every later read (AND with any earlier filter)."""
            check_expression(expression, self._schema)
            return type(self)(self._paths, self._columns, self._keys, self._jobs, self._typed,
                              _and(self._filter, expression))

        def _materialised(self) -> Any:
            return pyarrow.dataset.dataset(self.to_table())

        def sort_by(self, sorting: Any, **kwargs: Any) -> Any:
            return self._materialised().sort_by(sorting, **kwargs)

        def join(self, *args: Any, **kwargs: Any) -> Any:
            return self._materialised().join(*args, **kwargs)

        def join_asof(self, *args: Any, **kwargs: Any) -> Any:
            return self._materialised().join_asof(*args, **kwargs)

        def get_fragments(self, filter: Any = None) -> Any:
            raise NotImplementedError("a DRUX dataset has no pyarrow fragments; use scanner or to_batches")

        def _get_fragments(self, filter: Any = None) -> Any:
            return self.get_fragments(filter)

        def replace_schema(self, schema: Any) -> Any:
            raise NotImplementedError("a DRUX dataset's schema comes from its files (and schema= of drux.dataset)")

        def _scanner_options(self, *args: Any, **kwargs: Any) -> Any:
            raise NotImplementedError("a DRUX dataset is scanned through its own scanner()")

        def _scan_options(self, *args: Any, **kwargs: Any) -> Any:
            raise NotImplementedError("a DRUX dataset is scanned through its own scanner()")

        def __repr__(self) -> str:
            return f"drux.dataset({len(self._paths)} files, schema={self._schema.names!r})"

    return DruxDataset


def _rebuild(paths: list[str], columns: list[str] | None, keys: Any, jobs: int, typed: TypedRead,
             filter: Any) -> Any:
    return dataset_class()(paths, columns, keys, jobs, typed, filter)


class DatasetOptions(TypedDict, total=False):
    """The keyword options of ``drux.dataset`` and ``drux.scan_polars``, declared once for both.

    ``columns`` limits the dataset to those columns; ``schema``,
    ``null_values`` and ``errors`` (default ``"raise"``) read text columns as
    typed columns; ``keys`` and ``jobs`` are those of ``drux.scan``. Every
    other option is None when not given.
    """

    columns: Sequence[str] | None
    schema: Any
    null_values: Sequence[str] | None
    errors: str
    keys: Any
    jobs: int | None


def given_options(function: str, options: DatasetOptions) -> list[str]:
    """The options set to other than their defaults; an unknown name is a TypeError, as in any signature."""
    for name in options:
        if name not in DatasetOptions.__optional_keys__:
            raise TypeError(f"{function}() got an unexpected keyword argument {name!r}")
    return [name for name, value in options.items() if (value != "raise" if name == "errors" else value is not None)]


def dataset(source: Source, **options: Unpack[DatasetOptions]) -> Any:
    """DRUX files as one ``pyarrow.dataset.Dataset`` that DuckDB and polars push columns and filters into.

    ``source`` is a file, a directory (every ``*.drux`` in it, sorted), a
    glob pattern or a list of paths; every file must have the same column
    names and types. The options are those of ``DatasetOptions``: ``columns``,
    ``schema``, ``null_values``, ``errors``, ``keys`` and ``jobs``.
    """
    given_options("dataset", options)
    columns = options.get("columns")
    check_columns_argument(columns)
    paths = expand_source(source)
    keys = options.get("keys")
    return dataset_class()(paths, None if columns is None else list(columns),
                           {name: bytes(key) for name, key in (keys or {}).items()} or None,
                           check_scan_jobs(options.get("jobs")),
                           TypedRead(options.get("schema"), options.get("null_values"), options.get("errors", "raise")))
