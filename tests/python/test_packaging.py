"""The installed distribution's extras cover every optional library the package imports.

The package imports pyarrow, polars, Dask and prometheus_client only inside
the functions that need them; a user learns which to install from the extras
(`pip install 'drux_fileformat[arrow]'`). This walks the package's source for
imports inside functions and checks that an extra brings each one, and that
`all` brings every extra. Deliberately not here: installing the extras (the
wheel check of scripts/test.sh installs the wheel itself).
"""

import ast
import importlib.metadata
import pathlib
import re
import sys

import drux

EXTRAS = {"arrow", "polars", "duckdb", "dask", "prometheus", "all"}


def requirements_by_extra():
    by_extra: dict[str, set[str]] = {}
    for requirement in importlib.metadata.requires("drux_fileformat") or []:
        extra = re.search(r"""extra\s*==\s*["']([\w-]+)["']""", requirement)
        name = re.match(r"[A-Za-z0-9_.-]+(\[[^\]]*\])?", requirement).group(0)
        by_extra.setdefault(extra.group(1) if extra else "", set()).add(name)
    return by_extra


def normalise(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def imports_inside_functions():
    modules = set()
    for path in pathlib.Path(drux.__file__).parent.glob("*.py"):
        for function in ast.walk(ast.parse(path.read_text())):
            if isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef)):
                for node in ast.walk(function):
                    if isinstance(node, ast.Import):
                        modules.update(alias.name.split(".")[0] for alias in node.names)
                    elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                        modules.add(node.module.split(".")[0])
    return modules - set(sys.stdlib_module_names) - {"drux", "drux_fileformat"}


def test_the_extras_are_declared_and_all_brings_every_one():
    by_extra = requirements_by_extra()
    assert set(importlib.metadata.metadata("drux_fileformat").get_all("Provides-Extra")) == EXTRAS
    assert "" not in by_extra  # no required dependency at all
    (everything,) = by_extra["all"]
    assert set(everything[everything.index("[") + 1:-1].split(",")) == EXTRAS - {"all"}


def test_every_optional_import_comes_with_an_extra():
    provided = {normalise(name.split("[")[0]) for extra, names in requirements_by_extra().items() for name in names}
    optional = imports_inside_functions()
    assert {"pyarrow", "polars", "dask", "prometheus_client"} <= optional
    distributions = importlib.metadata.packages_distributions()
    for module in optional:
        names = {normalise(name) for name in distributions.get(module, [module])}
        assert names & provided, f"drux imports {module!r} but no extra brings it"
