"""``CsvFormat``: how a CSV file is written, as ``convert_csv`` and ``drux compress`` read it.

A frozen record of the dialect (delimiter, quoting, header, lines to skip,
trimming, rows longer than the header) and the text's encoding, checked when
it is made so the native conversion never sees a format it cannot read.
``csv="auto"`` picks the delimiter and quoting from the first MiB of the
file's text (``sniff_csv``; the conversion sniffs its own input, so a pipe
is read once). Deliberately not here: any parsing or transcoding, which are
the native module's.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Literal

from . import _native

ENCODINGS = ("utf-8", "latin-1", "cp1252", "utf-16")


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
    "truncate" for a row with more fields than the header, right only when
    the extra fields come last (not where a field holds the delimiter
    unquoted, which shifts the fields after it; not for a title
    or a note above the names, which skip_rows skips, nor for a header that
    leaves out a first column of row names, as R's write.table writes: that
    file is read whole with header=False and its header line skipped);
    shorter rows are always padded with empty texts. ``encoding``: the text's encoding,
    "utf-8", "latin-1", "cp1252" or "utf-16" (byte order from its byte-order
    mark); other text than UTF-8 is transcoded to UTF-8 as it is read.
    """

    delimiter: str = ","
    quote: str | None = '"'
    header: bool = True
    skip_rows: int = 0
    trim: bool = True
    long_rows: Literal["error", "truncate"] = "error"
    encoding: str = "utf-8"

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
        if self.encoding not in ENCODINGS:
            raise ValueError(f"encoding must be one of {', '.join(ENCODINGS)}, not {self.encoding!r}")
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
        if self.encoding != "utf-8":
            parts.append(self.encoding)
        return ", ".join(parts)

    def native(self) -> tuple[str, bool, bool, int, bool, bool]:
        """The tuple the native conversion takes."""
        return (self.delimiter, self.quote is not None, self.header, self.skip_rows, self.trim,
                self.long_rows == "truncate")


CsvOption = Literal["auto", "plain"] | CsvFormat


def check_option(csv: object) -> CsvOption:
    """``csv`` itself when it is "auto", "plain" or a CsvFormat; a ValueError otherwise."""
    if isinstance(csv, CsvFormat):
        return csv
    if csv == "auto":
        return "auto"
    if csv == "plain":
        return "plain"
    raise ValueError(f"csv must be 'auto', 'plain' or a drux.CsvFormat, not {csv!r}")


def text_encoding(csv: CsvOption, encoding: str | None) -> str:
    """The text encoding a conversion reads with: a CsvFormat's own, else ``encoding`` (default "utf-8").

    An ``encoding`` that differs from the CsvFormat's is refused rather than
    one of the two silently winning.
    """
    if isinstance(csv, CsvFormat):
        if encoding is not None and encoding != csv.encoding:
            raise ValueError(f"encoding={encoding!r} differs from the CsvFormat's encoding={csv.encoding!r}; "
                             "pass one of them")
        return csv.encoding
    return "utf-8" if encoding is None else encoding


def sniffed_format(read_with: tuple[str, bool], encoding: str) -> CsvFormat:
    """The CsvFormat of csv="auto" once its delimiter and quoting are known."""
    delimiter, quoting = read_with
    return CsvFormat(delimiter=delimiter, quote='"' if quoting else None, encoding=encoding)


def resolve_format(csv_path: str | os.PathLike[str], csv: CsvOption, encoding: str | None = None) -> CsvFormat | None:
    """The format a file is read with: None for "plain" (compress_csv's rules), the sniffed one for "auto"."""
    return resolve_format_and_doubt(csv_path, csv, encoding)[0]


def resolve_format_and_doubt(csv_path: str | os.PathLike[str], csv: CsvOption,
                             encoding: str | None = None) -> tuple[CsvFormat | None, str]:
    """resolve_format, and for "auto" what a long row's message adds when no delimiter fit every sampled row."""
    csv = check_option(csv)
    if isinstance(csv, CsvFormat):
        return csv, ""
    if csv == "plain":
        return None, ""
    chosen = text_encoding(csv, encoding)
    delimiter, quoting, doubt = _native.sniff_csv(os.fspath(csv_path), chosen)
    return sniffed_format((delimiter, quoting), chosen), doubt
