#!/usr/bin/env python3
"""Checks that includes between the source folders run one way.

Each folder under src/ may include itself and the folders listed for it
below; anything else is printed with its file and line, and the exit status
is 1. The order is the order data flows: base, codec, format, then write and
read, then verify, arrow and the CSV engine, then the Python modules.
Monitoring stands beside them on base alone.

    python3 scripts/check_layers.py
"""

from __future__ import annotations

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# folder -> folders it may include (besides itself)
ALLOWED: dict[str, set[str]] = {
    "drux_v2/base": set(),
    "drux_v2/codec": {"drux_v2/base"},
    "drux_v2/format": {"drux_v2/base", "drux_v2/codec"},
    "drux_v2/write": {"drux_v2/base", "drux_v2/codec", "drux_v2/format"},
    "drux_v2/read": {"drux_v2/base", "drux_v2/codec", "drux_v2/format"},
    "drux_v2/verify": {"drux_v2/base", "drux_v2/codec", "drux_v2/format", "drux_v2/read", "drux_v2/write"},
    "drux_v2/arrow": {"drux_v2/base", "drux_v2/codec", "drux_v2/format", "drux_v2/read", "drux_v2/write"},
    "monitoring": {"drux_v2/base"},
    "python_bindings/csv": {"drux_v2/base", "drux_v2/codec", "drux_v2/format", "drux_v2/write"},
    "python_bindings/interpreter": {"drux_v2/base"},
}
CORE = {"drux_v2/base", "drux_v2/codec", "drux_v2/format", "drux_v2/write", "drux_v2/read", "drux_v2/verify",
        "drux_v2/arrow", "monitoring", "python_bindings/csv", "python_bindings/interpreter"}
ALLOWED["python_bindings/drux_fileformat"] = {"drux_v2/base", "drux_v2/codec", "drux_v2/format", "drux_v2/write",
                                              "monitoring", "python_bindings/csv", "python_bindings/interpreter"}
ALLOWED["python_bindings/drux_native"] = CORE - {"monitoring"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main() -> int:
    faults: list[str] = []
    seen: set[str] = set()
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        folder = path.parent.relative_to(SRC).as_posix()
        seen.add(folder)
        if folder not in ALLOWED:
            faults.append(f"{path.relative_to(ROOT)}: folder {folder} has no place in the layer order")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = pathlib.PurePosixPath(match.group(1)).parent.as_posix()
            if target != folder and target not in ALLOWED[folder]:
                faults.append(f"{path.relative_to(ROOT)}:{number}: {folder} includes {match.group(1)}")
    for fault in faults:
        print(fault)
    print(f"layers: {len(seen)} folders checked, {len(faults)} includes against the order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
