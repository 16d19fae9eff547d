"""Every fenced python, sh and bash block of README.md runs as written, as Rust's doc tests do.

Each block runs in a fresh temporary folder, a Python block in a fresh
interpreter and a shell block under `bash -euo pipefail`, and fails the test
on a non-zero exit. The folder holds what the README's `setup` blocks before
it make (run once, then copied), and `.venv` there is this interpreter's
environment, so `.venv/bin/drux` and `drux` work as the README writes them.

The words after a block's language tag mark it:
- `setup`: its files are there for every later block;
- `needs=mod1,mod2`: it is skipped where one of those modules cannot be
  imported (scripts/test.sh installs them all).
Indented code blocks are synopses and commands about the repository itself
(the set-up and test commands); they are not run. Deliberately not here:
comparing a block's output with text in the README.
"""

import dataclasses
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
LANGUAGES = {"python": "python", "sh": "shell", "bash": "shell"}
FENCE = re.compile(r"^```(\w+)([^\n`]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


@dataclasses.dataclass(frozen=True)
class Block:
    line: int
    kind: str  # "python" or "shell"
    code: str
    setup: bool
    needs: tuple[str, ...]


def readme_blocks(text):
    blocks = []
    for match in FENCE.finditer(text):
        language, words, code = match.group(1), match.group(2).split(), match.group(3)
        if language not in LANGUAGES:
            continue
        needs = tuple(name for word in words if word.startswith("needs=") for name in word[6:].split(",") if name)
        unknown = [word for word in words if word != "setup" and not word.startswith("needs=")]
        assert not unknown, f"README.md line {text.count(chr(10), 0, match.start()) + 1}: unknown mark {unknown}"
        blocks.append(Block(text.count("\n", 0, match.start()) + 1, LANGUAGES[language], code, "setup" in words, needs))
    return blocks


BLOCKS = readme_blocks(README.read_text(encoding="utf-8"))


def run_block(block, folder):
    env = {**os.environ, "PATH": f"{pathlib.Path(sys.prefix) / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}",
           "PYTHONIOENCODING": "utf-8"}
    if block.kind == "python":
        command = [sys.executable, "-c", block.code]
    else:
        command = ["bash", "-euo", "pipefail", "-c", block.code]
    done = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (f"README.md line {block.line} ({block.kind}) failed with status {done.returncode}:\n"
                                  f"{block.code}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}")


def new_folder(path):
    path.mkdir()
    if sys.prefix != sys.base_prefix:
        (path / ".venv").symlink_to(sys.prefix)
    return path


@pytest.fixture(scope="module")
def prepared(tmp_path_factory):
    """The folder each block starts from: the setup blocks above it, run once in order."""
    cache = {}

    def folder_before(index):
        setups = [i for i in range(index) if BLOCKS[i].setup]
        key = tuple(setups)
        if key not in cache:
            folder = new_folder(tmp_path_factory.mktemp("readme") / "base")
            for i in setups:
                run_block(BLOCKS[i], folder)
            cache[key] = folder
        return cache[key]

    return folder_before


def test_the_readme_has_examples_to_run():
    assert any(block.setup for block in BLOCKS)
    assert {"python", "shell"} <= {block.kind for block in BLOCKS}


@pytest.mark.parametrize("index", range(len(BLOCKS)), ids=[f"line{b.line}-{b.kind}" for b in BLOCKS])
def test_readme_block_runs(index, prepared, tmp_path):
    block = BLOCKS[index]
    missing = [name for name in block.needs if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)}")
    folder = tmp_path / "example"
    shutil.copytree(prepared(index), folder, symlinks=True)
    run_block(block, folder)


def test_a_failing_example_fails_the_harness(tmp_path):
    text = "intro\n\n```python\nraise SystemExit(3)\n```\n\n```sh needs=json\nfalse\necho never\n```\n"
    blocks = readme_blocks(text)
    assert [(b.line, b.kind, b.needs) for b in blocks] == [(3, "python", ()), (7, "shell", ("json",))]
    for block in blocks:
        with pytest.raises(AssertionError, match=f"line {block.line}"):
            run_block(block, tmp_path)
