"""DRUX files as a polars LazyFrame: ``drux.scan_polars(source, ...)`` through polars' IO plugins.

polars (1.4.1 and later) hands an IO source the projected columns, the
predicate as a polars expression, a row limit and a batch size, and does
not filter again what the source returns. The predicate is read from its
JSON form into the tree ``drux._dataset`` translates for pyarrow
expressions (literals are evaluated by polars itself, so their values and
types are polars' own), so the same parts reach the scan's filters: chunks
skipped from the footers, rows filtered in C++. When any part stays
untranslated, the whole predicate is applied with ``DataFrame.filter`` to
each batch before the projection, since it may use columns not selected.

Deliberately not here: polars' own statistics hooks and parallel sources.
"""

from __future__ import annotations

import atexit
import io
import json
import time
import weakref
from collections.abc import Iterator
from typing import Any, Unpack

from ._dataset import DatasetOptions, Plan, Untranslatable, dataset, dataset_class, given_options
from ._scan import Source

# polars' binary operators and boolean functions, as pyarrow's function names.
_BINARY = {"Eq": "equal", "NotEq": "not_equal", "Lt": "less", "LtEq": "less_equal", "Gt": "greater",
           "GtEq": "greater_equal", "And": "and_kleene", "Or": "or_kleene", "LogicalAnd": "and_kleene",
           "LogicalOr": "or_kleene"}
_UNARY = {"Not": "invert", "IsNull": "is_null", "IsNotNull": "is_valid"}
_EMIT_NULL = 1  # pyarrow's null matching of is_in that polars' is_in follows: a null cell gives null


def _literal(node: Any) -> Any:
    """A Literal node's value as a pyarrow scalar, or an array for a list literal, evaluated by polars."""
    import polars

    expression = polars.Expr.deserialize(io.StringIO(json.dumps(node)), format="json")
    series = polars.select(expression.alias("value")).to_series()
    if len(series) != 1:
        raise Untranslatable("a literal of several values")
    if isinstance(series.dtype, polars.List):
        return series[0].to_arrow()
    return series.to_arrow()[0]


def _polars_tree(node: Any) -> Any:
    """A polars expression's JSON form as the tree of ``drux._dataset._expression_tree``; a part it cannot
    read becomes ("opaque",), which the translation leaves to polars."""
    try:
        return _polars_node(node)
    except Untranslatable:
        return ("opaque",)


def _polars_node(node: Any) -> Any:
    import pyarrow  # type: ignore[import-untyped]

    if not isinstance(node, dict) or len(node) != 1:
        raise Untranslatable("an expression node of an unknown form")
    (kind, body), = node.items()
    if kind == "Column" and isinstance(body, str):
        return ("field", body)
    if kind == "Literal":
        value = _literal(node)
        if not isinstance(value, pyarrow.Scalar):
            raise Untranslatable("a list literal outside isin")
        return ("literal", value)
    if kind == "BinaryExpr" and body.get("op") in _BINARY:
        return ("call", _BINARY[body["op"]], [_polars_tree(body["left"]), _polars_tree(body["right"])], None)
    if kind == "Function":
        function = body.get("function", {}).get("Boolean")
        inputs = body.get("input", [])
        if isinstance(function, str) and function in _UNARY and len(inputs) == 1:
            return ("call", _UNARY[function], [_polars_tree(inputs[0])], None)
        if isinstance(function, dict) and "IsIn" in function and len(inputs) == 2:
            values = _literal(inputs[1]) if "Literal" in inputs[1] else None
            if not isinstance(values, pyarrow.Array):
                raise Untranslatable("isin over something other than a list of values")
            return ("call", "is_in", [_polars_tree(inputs[0])], (values, _EMIT_NULL))
        if isinstance(function, dict) and "IsBetween" in function and len(inputs) == 3:
            closed = function["IsBetween"].get("closed")
            low = "greater_equal" if closed in ("Both", "Left") else "greater"
            high = "less_equal" if closed in ("Both", "Right") else "less"
            column = _polars_tree(inputs[0])
            return ("call", "and_kleene", [("call", low, [column, _polars_tree(inputs[1])], None),
                                           ("call", high, [column, _polars_tree(inputs[2])], None)], None)
    raise Untranslatable(f"polars node {kind}")


# The sources polars may still be pulling from on its own threads. A query
# that stops early (a head after a filter) can leave a pull in flight when the
# script ends; a thread that takes the interpreter lock once it finalizes is
# ended by an unwind polars' threads do not survive (the process aborts). So
# at exit every open source is closed, which polars sees as its end, and its
# threads get a moment to take that last answer while the interpreter is
# still whole.
_open_sources: weakref.WeakSet[Any] = weakref.WeakSet()
_last_pull = [0.0]
_QUIET_SECONDS = 0.05
_MOST_SECONDS = 1.0


def _end_open_sources() -> None:
    deadline = time.monotonic() + _MOST_SECONDS
    while time.monotonic() < deadline:
        running = False
        for source in list(_open_sources):
            if source.gi_running:
                running = True
            else:
                source.close()
        if not running and time.monotonic() - _last_pull[0] >= _QUIET_SECONDS:
            return
        time.sleep(0.01)  # lets polars' threads take the lock and see the end


atexit.register(_end_open_sources)


def polars_plan(predicate: Any, schema: Any, nullable: set[str]) -> Plan:
    tree = None
    if predicate is not None:
        try:
            tree = _polars_tree(json.loads(predicate.meta.serialize(format="json")))
        except (Untranslatable, ValueError, KeyError, TypeError, AttributeError):
            tree = None
    plan = Plan(predicate, tree, schema, nullable)
    if plan.residual is not None:
        plan.residual_columns = [name for name in predicate.meta.root_names() if name in schema.names]
    return plan


def scan_polars(source: Source, **options: Unpack[DatasetOptions]) -> Any:
    """DRUX files as a ``polars.LazyFrame`` whose projection, predicate, row limit and batch size reach the scan.

    ``source`` and the options are those of ``drux.dataset``; ``source`` may
    also be a ``drux.dataset`` itself, whose ``stats`` then count what the
    frame's queries read.
    """
    import polars

    given = given_options("scan_polars", options)
    if isinstance(source, dataset_class()):
        if given:
            raise TypeError("columns, schema, null_values, errors, keys and jobs are the dataset's own "
                            "when a drux.dataset is scanned")
        data: Any = source
    else:
        data = dataset(source, **options)
    arrow_schema = data.schema
    polars_schema = polars.DataFrame(arrow_schema.empty_table()).schema

    def batches(with_columns: list[str] | None, predicate: Any, n_rows: int | None,
                batch_size: int | None) -> Iterator[Any]:
        names = list(arrow_schema.names) if with_columns is None else list(with_columns)
        # polars' row limit counts the source's rows before the predicate.
        plan = polars_plan(predicate if n_rows is None else None, arrow_schema, data._nullable)
        left = n_rows
        if plan.never or left == 0:
            return
        read = names + [name for name in plan.residual_columns if name not in names]
        if predicate is not None and n_rows is not None:
            read += [name for name in predicate.meta.root_names() if name not in read]
        stream = data._batches(read, plan.filters, n_rows)
        try:
            for batch in stream:
                if left is not None:
                    batch = batch.slice(0, left)
                    left -= batch.num_rows
                frame = polars.DataFrame(batch)
                if plan.residual is not None:
                    frame = frame.filter(plan.residual)
                elif predicate is not None and n_rows is not None:
                    frame = frame.filter(predicate)
                frame = frame.select(names)
                size = batch_size or max(frame.height, 1)
                for start in range(0, frame.height, size):
                    yield frame.slice(start, size)
                if left == 0:
                    return
        finally:
            stream.close()

    def tracked(with_columns: list[str] | None, predicate: Any, n_rows: int | None,
                batch_size: int | None) -> Iterator[Any]:
        for frame in batches(with_columns, predicate, n_rows, batch_size):
            _last_pull[0] = time.monotonic()
            yield frame

    def open_source(with_columns: list[str] | None, predicate: Any, n_rows: int | None,
                    batch_size: int | None) -> Iterator[Any]:
        generator = tracked(with_columns, predicate, n_rows, batch_size)
        _open_sources.add(generator)
        return generator

    return polars.io.plugins.register_io_source(open_source, schema=polars_schema)
