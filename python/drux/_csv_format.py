"""``CsvFormat``: how a CSV file is written, as ``convert_csv`` and ``drux compress`` read it.

A frozen record of the dialect (delimiter, quoting, header, lines to skip,
trimming, rows longer than the header), checked when it is made so the
native conversion never sees a format it cannot read. ``csv="auto"`` picks
the delimiter and quoting from the file's first MiB (``sniff_csv``).
Deliberately not here: any parsing, which is the native module's.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Literal

from . import _native


@dataclass(frozen=True)
class CsvFormat:
    """How a CSV file is written.

    ``delimiter``: one ASCII character that separates fields (not CR, LF or '"').
    ``quote``: '"' (a quote at a field's start opens a quoted field, in which
    delimiters, CR and LF are text and "" is one quote), or None (quotes are
    ordinary characters). ``header``: the first record names the columns;
    else they are column_1, column_2, ... ``skip_rows``: lines dropped before
    the header. ``trim``: unquoted fields lose leading and trailing white
    space (quoted fields are kept exactly). ``long_rows``: "error" or
    "truncate" for a row with more fields than the header; shorter rows are
    always padded with empty texts.
    """

    delimiter: str = ","
    quote: str | None = '"'
    header: bool = True
    skip_rows: int = 0
    trim: bool = True
    long_rows: Literal["error", "truncate"] = "error"

    def __post_init__(self) -> None:
        d = self.delimiter
        if not isinstance(d, str) or len(d) != 1 or not d.isascii() or d in '\r\n"':
            raise ValueError(f"delimiter must be one ASCII character other than CR, LF and '\"', not {d!r}")
        if self.quote not in ('"', None):
            raise ValueError(f"quote must be '\"' or None, not {self.quote!r}")
        if isinstance(self.skip_rows, bool) or not isinstance(self.skip_rows, int) or self.skip_rows < 0:
            raise ValueError(f"skip_rows must be a non-negative int, not {self.skip_rows!r}")
        if self.long_rows not in ("error", "truncate"):
            raise ValueError(f"long_rows must be 'error' or 'truncate', not {self.long_rows!r}")
        for name in ("header", "trim"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"{name} must be a bool, not {type(getattr(self, name)).__name__}")

    def describe(self) -> str:
        """A short text for summaries: delimiter, quoting, header, and what differs from the defaults."""
        names = {",": "comma", ";": "semicolon", "\t": "tab", "|": "pipe", " ": "space"}
        parts = [names.get(self.delimiter, repr(self.delimiter)), "quoted" if self.quote else "no quoting"]
        parts.append("header" if self.header else "no header")
        if self.skip_rows:
            parts.append(f"skip {self.skip_rows} lines")
        if not self.trim:
            parts.append("no trim")
        if self.long_rows != "error":
            parts.append(f"long rows {self.long_rows}")
        return ", ".join(parts)

    def native(self) -> tuple[str, bool, bool, int, bool, bool]:
        """The tuple the native conversion takes."""
        return (self.delimiter, self.quote is not None, self.header, self.skip_rows, self.trim,
                self.long_rows == "truncate")


CsvOption = Literal["auto", "plain"] | CsvFormat


def resolve_format(csv_path: str | os.PathLike[str], csv: CsvOption) -> CsvFormat | None:
    """The format a conversion uses: None for "plain" (compress_csv's rules), the sniffed one for "auto"."""
    if isinstance(csv, CsvFormat):
        return csv
    if csv == "plain":
        return None
    if csv == "auto":
        delimiter, quoting = _native.sniff_csv(os.fspath(csv_path))
        return CsvFormat(delimiter=delimiter, quote='"' if quoting else None)
    raise ValueError(f"csv must be 'auto', 'plain' or a drux.CsvFormat, not {csv!r}")
