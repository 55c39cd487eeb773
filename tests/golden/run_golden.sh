#!/usr/bin/env bash
# Runs the golden-output harness against a build and compares with tests/golden/manifest.txt;
# --update writes the manifest instead (after a change of output that is meant).
# Usage: tests/golden/run_golden.sh [--update] [BUILD_DIR]    (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
update=()
if [[ "${1:-}" == "--update" ]]; then
  update=(--update)
  shift
fi
build="${1:-$here/../../build}"
# The executables are found by name, wherever the build puts them.
find_exe() {
  local found
  found="$(find "$build" -type f -name "$1" -perm -u+x -not -path '*/CMakeFiles/*' | sort | head -n 1)"
  [[ -n "$found" ]] || { echo "run_golden: no $1 under $build (build it first)" >&2; exit 1; }
  echo "$found"
}
exec python3 "$here/golden.py" "${update[@]}" \
  --cli "$(find_exe framestack-cli)" \
  --make-series "$(find_exe make_series)" \
  --make-aligned-series "$(find_exe make_aligned_series)" \
  --make-disk-series "$(find_exe make_disk_series)"
