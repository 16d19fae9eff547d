"""drux info: where a file's bytes go, per column, and the reader limits it keeps to.

The column figures are checked against a walk of the file's own column
blocks (each a CRC, a length and the compressed bytes, back to back from the
end of the dictionary block to the footer), not against the footer the
command reads. Deliberately not here: the summary lines the drux command's
own tests cover.
"""

import json
import random
import struct
import subprocess
import sys

import pytest

import drux

from conftest import read_layout

KEY = bytes(range(32))


def run(*args):
    return subprocess.run([sys.executable, "-m", "drux", *map(str, args)], capture_output=True, text=True)


def walk_column_blocks(path, columns, chunks):
    """The bytes each column's blocks take, walked from the file's start (schema and dictionary lengths)."""
    data = open(path, "rb").read()
    schema_length = struct.unpack_from("<I", data, 64)[0]
    dictionary_length = struct.unpack_from("<Q", data, 68 + schema_length)[0]
    data_start = at = 76 + schema_length + dictionary_length
    stored = [0] * columns
    for _ in range(chunks):
        for column in range(columns):
            length = struct.unpack_from("<Q", data, at + 4)[0]
            stored[column] += 12 + length
            at += 12 + length
    return data_start, at, stored


@pytest.fixture
def mixed(tmp_path):
    """Four chunks of a wide text column, a constant integer column and an encrypted one."""
    rng = random.Random(7)
    rows = 1000
    path = tmp_path / "mixed.drux"
    drux.write_table(path, {"text": ["".join(rng.choices("abcdefghij", k=40)) for _ in range(rows)],
                            "same": [5] * rows,
                            "secret": [rng.randrange(10**9) for _ in range(rows)]},
                     chunk_rows=250, keys={"secret": KEY})
    return path


def test_column_figures_add_up_to_the_files_block_bytes(mixed):
    info = json.loads(run("info", "--json", mixed).stdout)
    data_start, data_end, walked = walk_column_blocks(mixed, 3, 4)
    layout = read_layout(mixed)
    assert data_end == layout["footer_offset"]
    assert [column["stored_bytes"] for column in info["columns"]] == walked
    assert info["block_bytes"] == sum(walked) == data_end - data_start
    assert info["block_bytes"] + info["other_bytes"] == info["file_size"] == layout["size"]
    assert [column["share"] for column in info["columns"]] == pytest.approx([w / layout["size"] for w in walked])
    assert info["columns"][2]["encrypted"] and info["columns"][2]["encodings"]


def test_text_shows_each_columns_bytes_share_and_bar(mixed):
    info = json.loads(run("info", "--json", mixed).stdout)
    result = run("info", mixed)
    assert result.returncode == 0, result.stderr
    lines = {line.split(":")[0].strip(): line for line in result.stdout.splitlines() if line.startswith("    '")}
    assert list(lines) == ["'text'", "'same'", "'secret'"]
    bars = {}
    for column in info["columns"]:
        line = lines[repr(column["name"])]
        assert f" {column['stored_bytes']} bytes {column['share'] * 100:5.1f}% [" in line
        bars[column["name"]] = line[line.index("[") + 1:line.index("]")]
    # against the largest column (text, full width); every column with bytes gets at least one cell
    assert all(len(bar) == 20 for bar in bars.values())
    stored = {column["name"]: column["stored_bytes"] for column in info["columns"]}
    assert bars["text"] == "#" * 20
    assert bars["secret"].count("#") == round(20 * stored["secret"] / stored["text"])
    assert bars["same"].count("#") == 1
    assert f"their blocks {info['block_bytes']} bytes" in result.stdout


@pytest.mark.parametrize("command", ["info", "verify", "cat"])
@pytest.mark.parametrize("limit, refusal", [
    ("max_chunk_rows=2", "3 rows, more than ReaderLimits.max_chunk_rows (2)"),
    ("max_block_bytes=4", "larger than ReaderLimits.max_block_bytes (4)"),
    ("max_chunks=1", "the file has 2 chunks, more than ReaderLimits.max_chunks (1)"),
])
def test_limit_is_kept_by_info_as_by_verify_and_cat(tmp_path, command, limit, refusal):
    path = tmp_path / "two.drux"
    drux.write_table(path, {"name": ["alpha", "beta", "gamma", "delta", "eps"], "n": [1, 5, 2, 8, 3]}, chunk_rows=3)
    refused = run(command, path, "--limit", limit)
    assert refused.returncode == 1
    assert refusal in refused.stderr and "raise" in refused.stderr
    assert run(command, path, "--limit", "max_chunk_rows=3").returncode == 0


HINT = "(the drux command takes --limit NAME=N)"


# The hint follows a passed limit (a LimitError), never a malformed file.
@pytest.mark.parametrize("command", ["info", "cat"])
@pytest.mark.parametrize("damage, limit, hinted", [
    (None, "max_chunks=1", True),
    (None, "max_block_bytes=4", True),
    ("truncate", None, False),
    ("magic", None, False),
])
def test_only_a_passed_limit_gets_the_limit_hint(tmp_path, command, damage, limit, hinted):
    path = tmp_path / "two.drux"
    drux.write_table(path, {"name": ["alpha", "beta", "gamma"], "n": [1, 5, 2]}, chunk_rows=2)
    data = path.read_bytes()
    if damage == "truncate":
        path.write_bytes(data[:-5])
    elif damage == "magic":
        path.write_bytes(b"PRUX" + data[4:])
    refused = run(command, path, *(["--limit", limit] if limit else []))
    assert refused.returncode == 1
    assert (HINT in refused.stderr) == hinted, refused.stderr
