#!/usr/bin/env bash
# Installs what the tests need, then runs every suite: the C++ suites plain
# and under AddressSanitizer + UndefinedBehaviorSanitizer, the Python suite
# against the installed package, and a bounded run of every fuzz target.
# The stubs of the native module are checked by mypy --strict on a small typed
# usage file; the wheel is built, repaired to a manylinux tag and installed
# into a fresh venv with no compiler on PATH. Deliberately not here:
# benchmarks (they print figures; run them by hand) and long fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# --- System packages --------------------------------------------------------
apt_packages=(g++ cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
              zlib1g-dev libzstd-dev libbz2-dev liblzma-dev)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# A pyenv shim named cmake may stand before Debian's and fail for the
# selected Python; use Debian's then.
cmake() { if command cmake --version >/dev/null 2>&1; then command cmake "$@"; else /usr/bin/cmake "$@"; fi; }
ctest() { if command ctest --version >/dev/null 2>&1; then command ctest "$@"; else /usr/bin/ctest "$@"; fi; }
export -f cmake ctest

# --- Layers: includes between the source folders run one way ----------------
echo "== layers"
python3 scripts/check_layers.py

# --- C++ suites ---------------------------------------------------------------
# run_ctest DIR [CMAKE_OPTION...] [-R PATTERN]
run_ctest() {
  local dir=$1; shift
  local options=() select=()
  while [ $# -gt 0 ]; do
    if [ "$1" = -R ]; then select=(-R "$2"); shift 2; else options+=("$1"); shift; fi
  done
  echo "== C++ suites ($dir)"
  cmake -S . -B "$dir" -DDRUX_BUILD_TESTS=ON -DDRUX_WERROR=ON "${options[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "${select[@]}"
}
run_ctest build/test -DCMAKE_BUILD_TYPE=Release -DDRUX_BUILD_BENCHMARKS=ON
run_ctest build/sanitize -DCMAKE_BUILD_TYPE=Debug -DDRUX_SANITIZE=ON
# The threaded pipeline, the record cutter's read ahead, the worker pool,
# the file session and the scan's stream under ThreadSanitizer; the other
# suites start no thread of their own beyond the cutter's read ahead, which
# the RecordCutter tests cover.
run_ctest build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRUX_TSAN=ON -R 'ParallelConvert\.(Stress|Progress|Failed)|RecordCutter\.|ArrowScan\.|WorkerPool\.|FileSession\.'

# --- Python suite -------------------------------------------------------------
echo "== Python suite"
# Built only when the sources changed since the last install into .venv
# (the same step as scripts/run_main.sh's).
bash scripts/install.sh "$root/.venv"
# pyarrow, polars, duckdb, pandas and dask are the scan's consumers in the
# tests only, and zstandard makes the tests' .zst input; the package depends
# on none of them.
"$root/.venv/bin/python" -m pip install -q pytest prometheus_client mypy pyarrow polars duckdb pandas "dask[distributed]" \
  zstandard
(cd "$root/tests/python" && "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider .)

echo "== stubs and package under mypy --strict"
MYPYPATH="$root/python" "$root/.venv/bin/python" -m mypy --strict --no-incremental \
  "$root/python/drux" "$root/tests/python/typed_usage.py"

# --- The wheel -----------------------------------------------------------------
# Built by .venv's interpreter from the build directory the Python suite's
# install left, so it compiles nothing new; then installed into a fresh venv
# from the wheel alone (--no-index) with only that venv's bin on PATH: no
# compiler, no CMake.
echo "== wheel: build, repair to manylinux, install and run with no compiler"
bash scripts/build_wheel.sh "$root/.venv"
wheel=$(ls "$root"/build/wheelhouse/*manylinux*.whl)
check="$root/build/wheel-check"
rm -rf "$check" && mkdir -p "$check"
"$(bash scripts/find_python.sh)" -m venv "$check/venv"
(cd "$check" && env -i HOME="$HOME" PATH="$check/venv/bin" WHEEL="$wheel" /bin/bash -euo pipefail -c '
  for tool in cc gcc g++ c++ clang cmake; do
    if command -v "$tool" >/dev/null; then echo "$tool is on PATH" >&2; exit 1; fi
  done
  python -m pip install -q --no-index --only-binary=:all: "$WHEEL"
  drux --version
  printf "id,city\n1,Paris\n2,Lima\n" > small.csv
  drux compress small.csv small.drux
  python -c "import drux, drux_fileformat
assert drux.read_table(\"small.drux\").to_dict() == {\"id\": [\"1\", \"2\"], \"city\": [\"Paris\", \"Lima\"]}
print(\"imported drux\", drux.__version__, \"and drux_fileformat\", drux_fileformat.__version__)"
')

# --- Fuzz targets ---------------------------------------------------------------
echo "== fuzz targets"
bash scripts/fuzz.sh "${DRUX_FUZZ_SECONDS:-15}" "$root/.venv/bin/python"
