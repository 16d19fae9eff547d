"""The drux command: compress, info, verify, cat and export.

Exit status: 0 on success, 1 when a check fails or a file cannot be read
(every error, out of memory included, is one line on stderr, never a
traceback), 2 on a usage error.

Every command is a thin layer over the package and the native module: the CSV
rules and the format's names come from C++, so the command cannot drift from
what compress_csv writes. Deliberately not here: any decoding of its own.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import datetime
import json
import os
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any, TextIO

from . import __version__, _native
from ._convert import convert_csv
from ._csv_format import ENCODINGS, CsvFormat, CsvOption, resolve_format, resolve_format_and_doubt
from ._export import FORMATS, export, format_of
from ._render import render_cell
from ._format import ColumnType, Encoding, display_name
from ._jobs import available_cores
from ._limits import ReaderLimits
from ._native import LimitError
from ._table import read_table

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class CommandFailed(Exception):
    """A check failed or a file could not be read; the message says which."""


# ---- compress --------------------------------------------------------------------


class ProgressBar:
    """A one-line progress bar on a terminal: bytes done, rate and time left."""

    WIDTH = 30

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.start = time.monotonic()
        self.last_draw = 0.0

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if now - self.last_draw < 0.1 and done < total:
            return
        self.last_draw = now
        elapsed = max(now - self.start, 1e-9)
        rate = done / elapsed
        if not total:  # a stream: its size is not known
            self.stream.write(f"\r{done / 1048576:10.1f} MB read {rate / 1048576:7.1f} MB/s ")
            self.stream.flush()
            return
        fraction = done / total
        left = (total - done) / rate if rate > 0 else 0.0
        filled = int(fraction * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(f"\r[{bar}] {fraction * 100:5.1f}% {rate / 1048576:7.1f} MB/s {left:5.0f}s left ")
        self.stream.flush()

    def close(self) -> None:
        self.stream.write("\r" + " " * (self.WIDTH + 40) + "\r")
        self.stream.flush()


DELIMITER_NAMES = {"tab": "\t", "\\t": "\t", "comma": ",", "semicolon": ";", "pipe": "|", "space": " "}


def csv_option(args: argparse.Namespace) -> CsvOption:
    """The CSV reading the dialect options ask for: "plain", an explicit CsvFormat, or "auto" when none is given."""
    explicit = {"delimiter": args.delimiter, "quote": None if args.no_quote else '"', "header": not args.no_header,
                "skip_rows": args.skip_rows, "trim": not args.no_trim, "long_rows": args.long_rows,
                "encoding": args.encoding}
    given = (args.delimiter is not None or args.no_quote or args.no_header or args.skip_rows or args.no_trim
             or args.long_rows != "error")
    if args.plain:
        if given:
            raise argparse.ArgumentTypeError("--plain reads as compress_csv does; it takes no other CSV option")
        return "plain"
    if not given:
        return "auto"
    if explicit["delimiter"] is None:  # other options given: the delimiter is still the file's own
        if args.csv == "-":
            raise argparse.ArgumentTypeError("standard input is read once, so its delimiter cannot be sniffed "
                                             "before these options apply; give --delimiter too")
        sniffed = resolve_format(args.csv, "auto", args.encoding)
        explicit["delimiter"] = sniffed.delimiter if sniffed else ","
    try:
        return CsvFormat(**explicit)
    except (TypeError, ValueError) as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def delimiter_arg(text: str) -> str:
    return DELIMITER_NAMES.get(text, text)


def add_dialect_options(parser: argparse.ArgumentParser, title: str) -> None:
    group = parser.add_argument_group(
        title,
        "Without these options the dialect is sniffed (\"auto\"): quoting on, a header, trimming on, long rows "
        "refused, and the delimiter and quoting chosen from the first MiB: of , ; tab |, with quoting on and then "
        "off, the first under which every sampled record has the same number of fields, more than one (a single "
        "space only when none fits; else the one under which most records, over nine in ten, share one number). "
        "A quote opens a quoted field only at a field's start; in it delimiters, CR "
        "and LF are text and \"\" is one quote; text after the closing quote is kept. LF, CRLF and a lone CR end "
        "records; a leading byte-order mark is dropped; blank records are skipped; short rows are padded.")
    group.add_argument("--plain", action="store_true",
                       help="compress_csv's rules: every comma splits, quotes are text, LF lines, long rows cut")
    group.add_argument("--delimiter", type=delimiter_arg, metavar="CHAR",
                       help="the field delimiter: one ASCII character, or tab, comma, semicolon, pipe, space")
    group.add_argument("--no-quote", action="store_true", help="quotes are ordinary characters")
    group.add_argument("--no-header", action="store_true",
                       help="the first record is data; columns are named column_1, column_2, ...")
    group.add_argument("--skip-rows", type=non_negative, default=0, metavar="N",
                       help="lines dropped before the header")
    group.add_argument("--no-trim", action="store_true",
                       help="keep the white space around unquoted fields (quoted fields are always kept exactly)")
    group.add_argument("--long-rows", choices=["error", "truncate"], default="error",
                       help="a row with more fields than the header: refused (error) or cut (truncate)")


def format_text(used: CsvFormat | str) -> str:
    return used.describe() if isinstance(used, CsvFormat) else "compress_csv's rules"


def command_compress(args: argparse.Namespace) -> int:
    option = csv_option(args)
    bar = ProgressBar(sys.stderr) if sys.stderr.isatty() else None
    jobs = args.jobs if args.jobs is not None else available_cores()
    source = sys.stdin.buffer if args.csv == "-" else args.csv
    try:
        result = convert_csv(source, args.drux, jobs=jobs, progress=bar, types=args.types, level=args.level,
                             csv=option, chunk_rows=args.chunk_rows, encoding=args.encoding)
    finally:
        if bar is not None:
            bar.close()
    text = f" ({result.text_bytes} bytes of CSV text)" if result.text_bytes != result.csv_size else ""
    print(f"{args.csv}: {result.csv_size} bytes{text} -> {args.drux}: {result.drux_size} bytes "
          f"({result.saved_percent:.1f}% saved), {result.rows} rows in {result.chunks} chunks "
          f"read as {format_text(result.csv_format)}, {result.seconds:.2f} s on {jobs} threads")
    return EXIT_OK


# ---- info ------------------------------------------------------------------------


def encoding_name(code: int) -> str:
    try:
        return display_name(Encoding(code))
    except ValueError:
        return str(code)


def describe(path: str, limits: ReaderLimits | None = None) -> dict[str, Any]:
    """The file's facts, and where its bytes go: each column's blocks (with their CRC and length fields) and
    their share of the file; the column blocks add up to block_bytes, the rest (header, schema, dictionary,
    footer, trailer) is other_bytes."""
    reader = _native.Reader(path, limits)
    meta = reader.metadata()
    header = meta["header"]
    file_size = header["file_size"]
    columns = []
    for index, column in enumerate(meta["columns"]):
        blocks = [chunk["columns"][index] for chunk in meta["chunks"]]
        encodings = sorted({encoding_name(block["encoding"]) for block in blocks})
        stored = sum(block["length"] + _native.COLUMN_BLOCK_OVERHEAD for block in blocks)
        columns.append({
            "name": column["name"],
            "type": display_name(ColumnType(column["type"])),
            "encrypted": column["encrypted"],
            "encodings": encodings,
            "stored_bytes": stored,
            "share": stored / file_size if file_size else 0.0,
            "compressed_bytes": sum(block["length"] for block in blocks),
            "uncompressed_bytes": sum(reader.payload_size(chunk, index) for chunk in range(len(blocks))),
            "null_count": sum(block["null_count"] for block in blocks),
        })
    block_bytes = header["footer_offset"] - header["data_offset"]
    return {
        "path": path,
        "file_size": file_size,
        "version": header["version"],
        "rows": header["total_rows"],
        "chunks": header["chunk_count"],
        "rows_per_chunk": header["rows_per_chunk"],
        "created": datetime.datetime.fromtimestamp(header["created"], datetime.timezone.utc).isoformat(),
        "block_bytes": block_bytes,
        "other_bytes": file_size - block_bytes,
        "columns": columns,
    }


SHARE_BAR_WIDTH = 20


def share_bar(stored: int, largest: int) -> str:
    """A bar of a column's bytes against the largest column's (full width); one cell at least for any bytes."""
    filled = round(stored * SHARE_BAR_WIDTH / largest) if largest else 0
    if stored:
        filled = max(filled, 1)
    return "[" + "#" * filled + " " * (SHARE_BAR_WIDTH - filled) + "]"


def command_info(args: argparse.Namespace) -> int:
    info = describe(args.drux, args.limits)
    if args.json:
        print(json.dumps(info, indent=2))
        return EXIT_OK
    print(f"{info['path']}: DRUX v{info['version']}, {info['file_size']} bytes")
    print(f"  rows: {info['rows']} in {info['chunks']} chunks of up to {info['rows_per_chunk']}")
    print(f"  created: {info['created']}")
    print(f"  columns: {len(info['columns'])}, their blocks {info['block_bytes']} bytes; header, schema, footer "
          f"and trailer {info['other_bytes']} bytes")
    if info["columns"]:
        print("    (each column: its blocks' bytes, their share of the file, a bar against the largest column)")
    labels = [f"{column['name']!r}: {column['type']}" + (" encrypted" if column["encrypted"] else "")
              for column in info["columns"]]
    label_width = max(map(len, labels), default=0)
    largest = max((column["stored_bytes"] for column in info["columns"]), default=0)
    stored_width = len(str(largest))
    for label, column in zip(labels, info["columns"]):
        print(f"    {label:<{label_width}}  {column['stored_bytes']:>{stored_width}} bytes "
              f"{column['share'] * 100:5.1f}% {share_bar(column['stored_bytes'], largest)}  "
              f"encodings {', '.join(column['encodings']) or '-'}, "
              f"{column['compressed_bytes']} bytes compressed from {column['uncompressed_bytes']}, "
              f"{column['null_count']} nulls")
    return EXIT_OK


# ---- verify ----------------------------------------------------------------------


def parse_keys(specs: Sequence[str]) -> dict[str, bytes]:
    keys = {}
    for spec in specs:
        name, sep, hex_key = spec.rpartition("=")
        try:
            key = bytes.fromhex(hex_key)
        except ValueError:
            key = b""
        if not sep or len(key) != 32:
            raise argparse.ArgumentTypeError(f"--key wants NAME=HEX with 64 hex digits, got {spec!r}")
        keys[name] = key
    return keys


def csv_table(path: str, option: CsvOption = "plain", encoding: str = "utf-8") -> tuple[list[str], list[list[str]]]:
    """The names and rows that the CSV conversion takes from a CSV file, by the conversion's own rules."""
    try:
        used, doubt = resolve_format_and_doubt(path, option, encoding)
        return _native.read_csv_text(path, used.native() if used else None, used.encoding if used else encoding, doubt)
    except OSError:
        raise
    except ValueError as error:  # the file is empty, or not of this dialect (the message names it)
        raise CommandFailed(str(error) if path in str(error) else f"{path}: {error}") from None


def verify_file(path: str, keys: dict[str, bytes], limits: ReaderLimits | None = None) -> list[str]:
    """Every block decoded and its footer entry re-derived from its cells (statistics, null count, filter)."""
    problems = []
    reader = _native.Reader(path, limits)  # structure, trailer and footer
    reader.check_table_cells()  # verify decodes every cell, so it has the bound of a whole-table read
    meta = reader.metadata()
    for chunk in range(len(meta["chunks"])):
        for index, column in enumerate(meta["columns"]):
            try:
                reader.verify_chunk(chunk, index, keys.get(column["name"]))
            except _native.DruxError as error:
                problems.append(str(error))
    return problems


def compare_with_csv(drux_path: str, csv_path: str, keys: dict[str, bytes], limit: int = 20,
                     limits: ReaderLimits | None = None, option: CsvOption = "plain",
                     encoding: str = "utf-8") -> list[str]:
    names, rows = csv_table(csv_path, option, encoding)
    table = read_table(drux_path, keys, limits=limits)
    problems = []
    if table.names != names:
        problems.append(f"column names differ: DRUX {table.names!r}, CSV {names!r}")
    if table.num_rows != len(rows):
        problems.append(f"row counts differ: DRUX {table.num_rows}, CSV {len(rows)}")
    for row_index, row in enumerate(rows[: table.num_rows]):
        for column_index, expected in enumerate(row[: len(table.columns)]):
            actual = render_cell(table.columns[column_index][row_index])
            if actual != expected:
                problems.append(f"row {row_index + 1}, column {names[column_index]!r}: DRUX {actual!r}, CSV {expected!r}")
                if len(problems) >= limit:
                    problems.append("(further differences not listed)")
                    return problems
    return problems


def command_verify(args: argparse.Namespace) -> int:
    keys = parse_keys(args.key)
    problems = verify_file(args.drux, keys, args.limits)
    if not problems and args.csv:
        problems = compare_with_csv(args.drux, args.csv, keys, limits=args.limits, option=csv_option(args),
                                    encoding=args.encoding)
    for problem in problems:
        print(f"{args.drux}: {problem}", file=sys.stderr)
    if problems:
        return EXIT_FAILED
    print(f"{args.drux}: OK" + (f" (matches {args.csv})" if args.csv else ""))
    return EXIT_OK


# ---- cat -------------------------------------------------------------------------


# --where "COLUMN OP VALUE": OP one of the scan's operators; for "in" and
# "not in" VALUE is a comma-separated list (CSV quoting). The value is read by
# the column's type: integers and floats as numbers, booleans as true/false
# (or 1/0), bytes as hex, strings as they stand after trimming.
WHERE_OPERATORS = ("not in", "==", "!=", "<=", ">=", "<", ">", "in")


def split_where(text: str) -> tuple[str, str, str]:
    """The column, operator and value text of one --where condition."""
    best: tuple[int, str] | None = None
    for op in WHERE_OPERATORS:
        spaced = op.isalpha() or " " in op
        needle = f" {op} " if spaced else op
        at = text.find(needle)
        if at > 0 and (best is None or at < best[0]):
            best = (at, op)
    if best is None:
        raise CommandFailed(f"--where wants \"COLUMN OP VALUE\" with OP one of {', '.join(WHERE_OPERATORS)}, "
                            f"got {text!r}")
    at, op = best
    width = len(op) + 2 if op.isalpha() or " " in op else len(op)
    return text[:at].strip(), op, text[at + width:].strip()


def where_value(text: str, type_code: int, column: str) -> Any:
    kind = display_name(ColumnType(type_code))
    try:
        if kind == "int":
            return int(text)
        if kind == "float":
            return float(text)
        if kind == "bool":
            lowered = text.lower()
            if lowered not in ("true", "false", "1", "0"):
                raise ValueError(text)
            return lowered in ("true", "1")
        if kind == "bytes":
            return bytes.fromhex(text)
    except ValueError:
        raise CommandFailed(f"--where: {text!r} is not a value of the {kind} column {column!r}") from None
    return text


def parse_where(conditions: Sequence[str], path: str) -> list[tuple[str, str, Any]] | None:
    """The --where conditions as scan filters, ANDed; None without any."""
    if not conditions:
        return None
    types = {column["name"]: column["type"] for column in _native.Reader(path).metadata()["columns"]}
    terms: list[tuple[str, str, Any]] = []
    for condition in conditions:
        column, op, value = split_where(condition)
        if column not in types:
            raise CommandFailed(f"no such column: {column}")
        if op in ("in", "not in"):
            items = _native.split_csv_line(value) if value else []
            terms.append((column, op, [where_value(item, types[column], column) for item in items]))
        else:
            terms.append((column, op, where_value(value, types[column], column)))
    return terms


def command_cat(args: argparse.Namespace) -> int:
    columns = None
    if args.columns is not None:
        columns = _native.split_csv_line(args.columns)
        names = [column["name"] for column in _native.Reader(args.drux).metadata()["columns"]]
        missing = [name for name in columns if name not in names]
        if missing:
            raise CommandFailed(f"no such column: {', '.join(missing)}")
    filters = parse_where(args.where, args.drux)
    if columns is None and filters is None:
        table = read_table(args.drux, parse_keys(args.key), limits=args.limits)
    else:
        table = read_table(args.drux, parse_keys(args.key), columns=columns, filters=filters)
    rows = table.num_rows if args.head is None else min(args.head, table.num_rows)
    write = cell_writer(args.delimiter or ",", not args.no_quote, len(table.columns))
    if not args.no_header:
        sys.stdout.write(write(table.names))
    for row in range(rows):
        sys.stdout.write(write([render_cell(column[row]) for column in table.columns]))
    return EXIT_OK


def cell_writer(delimiter: str, quoting: bool, width: int) -> Callable[[list[str]], str]:
    """Formats rows so that `drux compress` with the same options reads back the same cells.

    A cell is quoted when it holds the delimiter, a quote, CR or LF, has white
    space at either end (trimming would take it), or is the only and empty
    cell of its row (a blank record is skipped). Without quoting such cells
    cannot be written, and are refused.
    """

    def needs_quotes(cell: str) -> bool:
        return (delimiter in cell or '"' in cell or "\r" in cell or "\n" in cell or cell != cell.strip()
                or (width == 1 and cell == "") or cell.startswith("\ufeff"))

    def line(cells: list[str]) -> str:
        out = []
        for cell in cells:
            if needs_quotes(cell):
                if not quoting:
                    raise CommandFailed(f"cell {cell!r} cannot be written without quoting; drop --no-quote")
                cell = '"' + cell.replace('"', '""') + '"'
            out.append(cell)
        return delimiter.join(out) + "\n"

    return line


# ---- export ----------------------------------------------------------------------


def command_export(args: argparse.Namespace) -> int:
    columns = _native.split_csv_line(args.columns) if args.columns is not None else None
    rows = export(args.drux, args.out, format=args.format, columns=columns,
                  filters=parse_where(args.where, args.drux), keys=parse_keys(args.key))
    print(f"{args.drux}: {rows} rows -> {args.out} ({format_of(args.out, args.format)})")
    return EXIT_OK


# ---- entry point -----------------------------------------------------------------


def non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


LIMIT_NAMES = tuple(field.name for field in dataclasses.fields(ReaderLimits))


def reader_limit(text: str) -> tuple[str, int]:
    name, sep, value = text.partition("=")
    if not sep or name not in LIMIT_NAMES or not value.isdigit():
        raise argparse.ArgumentTypeError(f"--limit wants NAME=N with NAME one of {', '.join(LIMIT_NAMES)}, "
                                         f"got {text!r}")
    return name, int(value)


def add_limit_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--limit", action="append", default=[], type=reader_limit, metavar="NAME=N",
                        help="raise (or lower) one of the reader's limits, e.g. --limit max_chunk_rows=16777216 "
                             f"(repeatable; names: {', '.join(LIMIT_NAMES)})")


def add_encoding_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--encoding", choices=list(ENCODINGS), default="utf-8",
                        help="the CSV's text encoding (utf-16: byte order from its byte-order mark)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="drux", description="Convert, inspect, verify and print DRUX v2 files.")
    parser.add_argument("--version", action="version", version=f"drux {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    compress = commands.add_parser("compress", help="convert a CSV file to DRUX v2",
                                   description="Convert a CSV file to DRUX v2 on every core (with a progress bar "
                                               "on a terminal). The output replaces DRUX only once it is complete.")
    compress.add_argument("csv", metavar="CSV",
                          help="the CSV file, plain or compressed (gzip, zstd, zip, bzip2, xz); - for standard input")
    compress.add_argument("drux", metavar="DRUX")
    compress.add_argument("--jobs", type=positive, metavar="N",
                          help="worker threads (default: the cores this process may use)")
    compress.add_argument("--level", choices=["exact", "fast", "max"], default="exact",
                          help="exact: compress_csv's bytes; fast: several times faster, a little larger; "
                               "max: smallest, slowest (every level is plain DRUX v2)")
    compress.add_argument("--types", choices=["str", "infer"], default="str",
                          help="str: every cell as text (as compress_csv); infer: integer, float and boolean "
                               "columns where every cell comes back exactly")
    compress.add_argument("--chunk-rows", type=positive, default=65536, metavar="N",
                          help="rows per chunk (default 65536); fewer for very wide tables or very long cells")
    add_dialect_options(compress, "how the CSV is written")
    add_encoding_option(compress)
    compress.set_defaults(run=command_compress)

    info = commands.add_parser("info", help="summarise a DRUX file", description="Summarise a DRUX file.")
    info.add_argument("drux", metavar="DRUX")
    info.add_argument("--json", action="store_true", help="print JSON for machines")
    add_limit_option(info)
    info.set_defaults(run=command_info)

    key_help = "key of an encrypted column, as NAME=64 hex digits (repeatable)"
    verify = commands.add_parser("verify", help="check structure, CRCs, every block and the footer's statistics",
                                 description="Check a DRUX file's structure and CRCs, decode every block, check "
                                             "each block's footer statistics, null count and membership filter "
                                             "against its cells and its strings for UTF-8, and optionally compare "
                                             "every cell with a CSV file.")
    verify.add_argument("drux", metavar="DRUX")
    verify.add_argument("--csv", metavar="CSV", help="the CSV file the DRUX file was converted from")
    verify.add_argument("--key", action="append", default=[], metavar="NAME=HEX", help=key_help)
    add_dialect_options(verify, "how the CSV given to --csv is written (as given to drux compress)")
    add_encoding_option(verify)
    add_limit_option(verify)
    verify.set_defaults(run=command_verify)

    cat = commands.add_parser("cat", help="print the table as CSV", description="Print a DRUX table as CSV.")
    cat.add_argument("drux", metavar="DRUX")
    cat.add_argument("--columns", metavar="A,B", help="only these columns, in this order")
    cat.add_argument("--head", type=non_negative, metavar="N", help="only the first N rows")
    cat.add_argument("--where", action="append", default=[], metavar="\"COL OP VALUE\"",
                     help="only rows where the condition holds (repeatable, all must hold); OP is one of "
                          "==, !=, <, <=, >, >=, in, not in; the value of in/not in is a comma-separated list; "
                          "bytes values are hex")
    cat.add_argument("--key", action="append", default=[], metavar="NAME=HEX", help=key_help)
    cat.add_argument("--delimiter", type=delimiter_arg, metavar="CHAR",
                     help="the field delimiter (default ,); drux compress --delimiter CHAR reads it back")
    cat.add_argument("--no-quote", action="store_true",
                     help="write no quotes (refused when a cell needs them)")
    cat.add_argument("--no-header", action="store_true", help="leave out the line of column names")
    add_limit_option(cat)
    cat.set_defaults(run=command_cat)

    export_command = commands.add_parser(
        "export", help="write the table as CSV, Parquet or Arrow IPC",
        description="Write a DRUX table, or its chosen columns and matching rows, as CSV (RFC 4180 quoting), "
                    "Parquet or an Arrow IPC file, one chunk at a time. Needs pyarrow "
                    "(pip install 'drux_fileformat[arrow]'). OUT replaces an existing file only once complete.")
    export_command.add_argument("drux", metavar="DRUX")
    export_command.add_argument("out", metavar="OUT")
    export_command.add_argument("--format", choices=FORMATS,
                                help="default: from OUT's suffix (.csv; .parquet, .pq; .arrow, .feather, .ipc)")
    export_command.add_argument("--columns", metavar="A,B", help="only these columns, in this order")
    export_command.add_argument("--where", action="append", default=[], metavar="\"COL OP VALUE\"",
                                help="only rows where the condition holds, as for cat (repeatable)")
    export_command.add_argument("--key", action="append", default=[], metavar="NAME=HEX", help=key_help)
    export_command.set_defaults(run=command_export)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Callable[[argparse.Namespace], int] = args.run
    limit_pairs = getattr(args, "limit", [])
    args.limits = ReaderLimits(**dict(limit_pairs)) if limit_pairs else None
    try:
        return run(args)
    except argparse.ArgumentTypeError as error:
        parser.error(str(error))
    except BrokenPipeError:
        # The reader of our output went away (drux cat | head): not a failure.
        sys.stdout = None
        return EXIT_OK
    except (CommandFailed, OSError, ValueError) as error:
        hint = " (the drux command takes --limit NAME=N)" if isinstance(error, LimitError) else ""
        print(f"drux {args.command}: {error}{hint}", file=sys.stderr)
        return EXIT_FAILED
    except MemoryError:
        print(f"drux {args.command}: out of memory (the file needs more memory than this process may use; "
              "lower --limit values refuse such files sooner)", file=sys.stderr)
        return EXIT_FAILED
    except Exception as error:  # anything else is still one line, never a traceback
        print(f"drux {args.command}: {type(error).__name__}: {error}", file=sys.stderr)
        return EXIT_FAILED
