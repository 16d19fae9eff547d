#!/usr/bin/env bash
# Converts a CSV file to DRUX v2 with `drux compress` (progress bar on a
# terminal, then a summary line) and prints `drux info` of the result.
#   bash scripts/run_main.sh [CSV [DRUX]]
# Without CSV it converts a generated 64 MiB sample; without DRUX the output
# goes beside the CSV with the suffix .drux. Relative paths are the caller's.
#
# The package is installed into .venv (or $DRUX_VENV) by scripts/install.sh,
# which builds only when the sources changed, so a second run starts
# converting at once. Deliberately not here: tests and benchmarks.
set -euo pipefail

# The caller's relative paths, made absolute before anything changes directory.
absolute() { case $1 in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }
csv=${1:+$(absolute "$1")}
drux=${2:+$(absolute "$2")}
venv=${DRUX_VENV:+$(absolute "$DRUX_VENV")}
if [ -n "$csv" ] && [ ! -f "$csv" ]; then
  echo "run_main.sh: CSV file not found: $csv (a relative path is taken from $PWD)" >&2
  exit 2
fi

cd "$(dirname "$0")/.."
root=$(pwd)
venv=${venv:-$root/.venv}
bash scripts/install.sh "$venv"

if [ -z "$csv" ]; then
  mkdir -p "$root/build/sample"
  csv="$root/build/sample/sample.csv"
  [ -f "$csv" ] || "$venv/bin/python" "$root/bench/make_csv.py" "$csv" 64M
fi
[ -n "$drux" ] || drux="${csv%.csv}.drux"
"$venv/bin/drux" compress "$csv" "$drux"
"$venv/bin/drux" info "$drux"
