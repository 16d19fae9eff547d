"""scripts/run_main.sh as a new user runs it: from another directory, with relative paths, twice.

The script installs into the virtual environment these tests run in (DRUX_VENV);
when its source stamp is current (scripts/test.sh installs through the same
script) it builds nothing, otherwise the first run here builds once. Whether a
run built is judged by the script's own report and by the installed native
module's file, never by timing. Deliberately not here: the conversion itself,
which the drux command's tests cover.
"""

import os
import pathlib
import subprocess
import sys

import pytest

import drux

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "run_main.sh"
BUILT = "== building and installing drux"
UP_TO_DATE = "== drux is up to date"

pytestmark = pytest.mark.skipif(sys.prefix == sys.base_prefix, reason="needs a virtual environment to install into")


def run_main(cwd, *args):
    script = os.path.relpath(SCRIPT, cwd)  # as `bash ../repo/scripts/run_main.sh data.csv`
    return subprocess.run(["bash", script, *args], cwd=cwd, capture_output=True, text=True, timeout=900,
                          env={**os.environ, "DRUX_VENV": sys.prefix})


def native_module_stamp():
    path = pathlib.Path(drux._native.__file__)
    return path, path.stat().st_mtime_ns


@pytest.fixture
def workdir(tmp_path):
    work = tmp_path / "work"
    (work / "out").mkdir(parents=True)
    (work / "data.csv").write_text("id,city\n1,Paris\n2,Lima\n")
    return work


def test_relative_paths_are_the_callers_and_a_second_run_builds_nothing(workdir):
    first = run_main(workdir, "data.csv", "out/data.drux")
    assert first.returncode == 0, first.stderr
    module, mtime = native_module_stamp()

    second = run_main(workdir, "data.csv", "out/data.drux")
    assert second.returncode == 0, second.stderr
    assert UP_TO_DATE in second.stdout and BUILT not in second.stdout
    assert native_module_stamp() == (module, mtime)  # nothing was reinstalled

    output = workdir / "out" / "data.drux"
    assert drux.read_table(str(output)).to_dict() == {"id": ["1", "2"], "city": ["Paris", "Lima"]}
    assert not (ROOT / "data.drux").exists() and not (ROOT / "out").exists()
    # drux compress's summary line, then drux info of the result
    assert f"{workdir / 'data.csv'}: " in second.stdout and "2 rows in 1 chunks" in second.stdout
    assert f"{output}: DRUX v2" in second.stdout


def test_output_defaults_to_beside_the_csv(workdir):
    result = run_main(workdir / "out", "../data.csv")
    assert result.returncode == 0, result.stderr
    assert drux.read_table(str(workdir / "data.drux")).num_rows == 2


def test_a_missing_csv_is_named_by_the_callers_path_before_any_build(workdir):
    result = run_main(workdir, "missing.csv")
    assert result.returncode == 2
    assert f"CSV file not found: {workdir / 'missing.csv'}" in result.stderr
    assert BUILT not in result.stdout and UP_TO_DATE not in result.stdout
