"""Dask over DRUX files: ``read_drux`` reads many files as one DataFrame, ``to_drux`` writes one, and
``convert_csvs`` converts CSV files on a cluster.

``read_drux`` plans from the footers alone, on the client: the filters rule
out files and chunks before the graph is built, and the chunks left are
grouped, file by file, into partitions of whole chunks of about 128 MiB of
decoded data (or ``chunks_per_partition`` chunks). Each partition is a
``drux.scan`` of its chunk range on whichever worker runs it, and the
partition function takes ``columns``, so Dask's column projection reaches
the scan. ``to_drux`` writes each partition with ``write_arrow`` on the
worker that holds it; ``convert_csvs`` runs one ``convert_csv`` per CSV file.
Dask is optional: it is imported when one of these is called.

Deliberately not here: divisions (DRUX files keep no index) and partitions
that split a chunk.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from ._scan import Source, TypedRead, check_same_columns, expand_source, normalise_filters, open_parts, scan

PathLike = str | os.PathLike[str]
# Decoded bytes a partition aims at.
_PARTITION_BYTES = 128 << 20

# A partition: the file and its chunks [first, end).
Part = tuple[str, int, int]


def _dask_delayed_and_compute() -> tuple[Any, Any]:
    import dask

    api: Any = dask  # untyped
    return api.delayed, api.compute


def _to_pandas(table: Any, typed: Mapping[str, Any] | None) -> Any:
    """pandas with nullable dtypes for typed numbers and booleans, so a partition with nulls keeps its dtype."""
    import pandas  # type: ignore[import-untyped]
    import pyarrow  # type: ignore[import-untyped]

    nullable = {pyarrow.int64(): pandas.Int64Dtype(), pyarrow.float64(): pandas.Float64Dtype(),
                pyarrow.bool_(): pandas.BooleanDtype()}
    frame = table.to_pandas()
    for name in (typed or {}):
        if name in frame.columns and table.schema.field(name).type in nullable:
            frame[name] = table.column(name).to_pandas(types_mapper=nullable.get)
    return frame


def read_partition(part: Part | PathLike, columns: Sequence[str] | None = None,
                   filters: Sequence[Any] | None = None, schema: Mapping[str, Any] | None = None,
                   null_values: Sequence[str] | None = None, errors: str = "raise") -> Any:
    """One partition as pandas: a file's chunks [first, end), or a whole file; Dask passes ``columns``."""
    if isinstance(part, tuple):
        path, first, end = part
        typed = TypedRead(schema, null_values, errors)
        parts = open_parts([path], columns, normalise_filters(filters), None, 1, chunks=[(first, end)], typed=typed)
        from ._scan import Scan

        table = Scan(parts).to_arrow()
    else:
        table = scan(part, columns=columns, filters=filters, jobs=1, schema=schema, null_values=null_values,
                     errors=errors).to_arrow()
    return _to_pandas(table, schema)


def plan_partitions(paths: Sequence[str], columns: Sequence[str] | None, filters: Any, typed: TypedRead,
                    chunks_per_partition: int | None) -> list[Part]:
    """Whole-chunk partitions of the chunks the footers leave, file by file."""
    normalised = normalise_filters(filters)
    parts: list[Part] = []
    first_columns: list[tuple[str, str]] = []
    for path in paths:  # one open file at a time
        [(_, native)] = open_parts([path], columns, normalised, None, 1, typed=typed)
        if not first_columns:
            first_columns = native.file_columns()
        check_same_columns(paths[0], first_columns, path, native.file_columns())
        first: int | None = None
        count = size = 0
        last = 0
        for chunk, _rows, may_match, estimate in native.chunk_estimates():
            if not may_match:
                continue
            if first is not None and (count >= (chunks_per_partition or 1 << 62)
                                      or (chunks_per_partition is None and size + estimate > _PARTITION_BYTES)):
                parts.append((path, first, last + 1))
                first = None
            if first is None:
                first, count, size = chunk, 0, 0
            count += 1
            size += estimate
            last = chunk
        if first is not None:
            parts.append((path, first, last + 1))
    return parts or [(paths[0], 0, 0)]  # nothing can match: one empty partition keeps the frame's schema


def read_drux(
    source: Source,
    columns: Sequence[str] | None = None,
    filters: Sequence[Any] | None = None,
    schema: Mapping[str, Any] | None = None,
    null_values: Sequence[str] | None = None,
    chunks_per_partition: int | None = None,
    errors: str = "raise",
) -> Any:
    """A Dask DataFrame of DRUX files (a path, a directory, a glob pattern or a list of paths).

    ``columns``, ``filters``, ``schema``, ``null_values`` and ``errors`` are
    those of ``drux.scan``; files and chunks the filters rule out by their
    footers never enter the graph. Partitions hold whole chunks of one file,
    about 128 MiB of decoded data each, or ``chunks_per_partition`` chunks.
    """
    import dask.dataframe
    import pyarrow

    if chunks_per_partition is not None and (isinstance(chunks_per_partition, bool)
                                             or not isinstance(chunks_per_partition, int) or chunks_per_partition < 1):
        raise ValueError("chunks_per_partition must be a positive int")
    paths = expand_source(source)
    typed = TypedRead(schema, null_values, errors)
    parts = plan_partitions(paths, columns, filters, typed, chunks_per_partition)
    # The empty frame of the schema tells Dask the columns and dtypes.
    from ._scan import Scan

    arrow_schema = pyarrow.schema(Scan(open_parts(paths[:1], columns, None, None, 1, typed=typed)))
    meta = _to_pandas(arrow_schema.empty_table(), schema)
    from_map: Any = dask.dataframe.from_map  # untyped
    return from_map(read_partition, parts, meta=meta, label="read-drux", enforce_metadata=False,
                    columns=list(meta.columns) if columns is None else list(columns), filters=filters,
                    schema=schema, null_values=null_values, errors=errors)


def _write_partition(frame: Any, path: str, level: str, lossy: bool) -> str:
    import pyarrow

    from ._arrow import write_arrow

    write_arrow(path, pyarrow.Table.from_pandas(frame, preserve_index=False), level=level, lossy=lossy, jobs=1)
    return path


def to_drux(df: Any, directory: PathLike, *, level: str = "exact", lossy: bool = False,
            name_function: Callable[[int], str] | None = None) -> list[str]:
    """Writes each partition of ``df`` as one DRUX file (``part.0.drux``, ... or ``name_function(i)``) in
    ``directory``, on the worker that holds it; each file replaces any earlier one whole. Returns the paths."""
    delayed, compute = _dask_delayed_and_compute()
    os.makedirs(directory, exist_ok=True)
    name = name_function or (lambda i: f"part.{i}.drux")
    paths = [os.path.join(os.fspath(directory), name(i)) for i in range(df.npartitions)]
    if len(set(paths)) != len(paths):
        raise ValueError("name_function gives two partitions the same file name")
    tasks = [delayed(_write_partition)(part, path, level, lossy) for part, path in zip(df.to_delayed(), paths)]
    written: tuple[str, ...] = compute(*tasks)
    return list(written)


def _convert_one(csv_path: str, drux_path: str, types: str, level: str, options: dict[str, Any]) -> Any:
    from ._convert import convert_csv

    return convert_csv(csv_path, drux_path, types=types, level=level, **options)


def convert_csvs(sources: Source, directory: PathLike, *, types: str = "str", level: str = "exact",
                 **options: Any) -> list[Any]:
    """Converts each CSV file (a path, a glob pattern or a list of paths) into ``directory/<name>.drux``,
    one ``convert_csv`` task per file with the worker's threads; returns the ``ConvertResult``s in order.

    Other keyword arguments go to ``convert_csv``.
    """
    delayed, compute = _dask_delayed_and_compute()
    if isinstance(sources, (str, os.PathLike)) and os.path.isdir(sources):
        raise ValueError("convert_csvs takes CSV files or a glob pattern, not a directory")
    csv_paths = expand_source(sources)
    os.makedirs(directory, exist_ok=True)
    targets = [os.path.join(os.fspath(directory), os.path.splitext(os.path.basename(path))[0] + ".drux")
               for path in csv_paths]
    if len(set(targets)) != len(targets):
        raise ValueError("two CSV files have the same name; convert them into different directories")
    tasks = [delayed(_convert_one)(csv_path, target, types, level, options)
             for csv_path, target in zip(csv_paths, targets)]
    results: tuple[Any, ...] = compute(*tasks)
    return list(results)
