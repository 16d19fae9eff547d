"""Read DRUX v2 files back, write them from Python, and inspect them.

``drux_fileformat`` converts CSV files into DRUX v2 files; this package reads
those files (and any other DRUX v2 file) back into Python values, writes
typed tables, converts CSV files on every core (``convert_csv``), scans them
into Arrow consumers (``scan``; many files as a pyarrow Dataset with
``dataset``, as a polars LazyFrame with ``scan_polars``), and backs the
``drux`` command.

The surface is small and typed; the format's codes come from the native module
as IntEnums. Deliberately not here: a second reader or writer in Python, or
optional libraries imported at module level.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version as _distribution_version

from ._arrow import write_arrow
from ._convert import ConvertResult, convert_csv
from ._csv_format import CsvFormat
from ._dataset import dataset
from ._export import export
from ._format import ColumnType, Encoding
from ._limits import ReaderLimits
from ._polars import scan_polars
from ._native import DruxError, LimitError
from ._render import render_cell
from ._scan import Scan, scan
from ._table import COLUMN_TYPES, Table, read_metadata, read_table, write_table

try:
    # The one place the package's version is kept is its distribution's metadata (pyproject.toml).
    __version__: str = _distribution_version("drux_fileformat")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["COLUMN_TYPES", "ColumnType", "ConvertResult", "CsvFormat", "DruxError", "Encoding", "LimitError", "ReaderLimits", "Scan", "Table",
           "convert_csv", "dataset", "export", "read_metadata", "read_table", "render_cell", "scan", "scan_polars",
           "write_arrow", "write_table"]
