"""The package's version, as the drux command and drux.__version__ tell it.

Both come from the distribution's metadata, so they follow pyproject.toml.
Deliberately not here: drux_fileformat's own __version__, a fixed value of
the frozen module.
"""

import pathlib
import subprocess
import sys
import tomllib

import drux

PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_is_the_projects_in_the_package_and_the_command():
    project_version = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    assert drux.__version__ == project_version
    result = subprocess.run([sys.executable, "-m", "drux", "--version"], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, f"drux {project_version}\n")
