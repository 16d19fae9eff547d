#!/usr/bin/env bash
# Installs the package into a virtual environment, building it only when the
# sources changed since the last install there.
#   bash scripts/install.sh [VENV]     (default: .venv; a relative VENV is the caller's)
#
# A hash of the source tree (by content) is kept in the venv; while it matches,
# nothing is built. A build reuses the C++ build directory (build/<wheel tag>),
# so it recompiles only what changed for the same interpreter. Deliberately
# not here: the optional libraries (pip install '.[all]' adds them) and test tools.
set -euo pipefail
venv=${1:-}
case $venv in '' | /*) ;; *) venv="$PWD/$venv" ;; esac
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${venv:-$root/.venv}
stamp="$venv/drux-source.sha256"

# Everything that goes into the installed package, paths relative to the root.
source_hash() {
  find CMakeLists.txt pyproject.toml src python -type f \
      ! -name '*.pyc' ! -name '*.so' ! -path '*/__pycache__/*' -print0 \
    | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

[ -x "$venv/bin/python" ] || "$(bash scripts/find_python.sh)" -m venv "$venv"
hash=$(source_hash)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && [ -x "$venv/bin/drux" ]; then
  echo "== drux is up to date in $venv (sources unchanged since it was built)"
  exit 0
fi
echo "== building and installing drux into $venv (first run or sources changed)"
# The compiler, CMake and the decompression libraries the drux module links,
# from Debian's packages, where they are missing.
build_packages=(g++ cmake pkg-config zlib1g-dev libzstd-dev libbz2-dev liblzma-dev)
missing=()
for pkg in "${build_packages[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
rm -f "$stamp"
# ninja from PyPI, so the build directory's generator is the same wherever it is built.
"$venv/bin/python" -m pip install -q --upgrade pip scikit-build-core ninja
# A pyenv shim named cmake may stand before Debian's and fail; use Debian's then.
# `command` looks past a shell function of that name (scripts/test.sh exports one).
command cmake --version >/dev/null 2>&1 || PATH="/usr/bin:$PATH"
# No build isolation, so the build directory and its objects are reused.
PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip install -q --no-build-isolation "$root"
echo "$hash" > "$stamp"
