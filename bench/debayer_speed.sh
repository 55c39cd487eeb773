#!/usr/bin/env bash
# Debayering speed of framestack (bench/debayer_bench) and of OpenCV
# (bench/debayer_opencv_speed.py, for measuring only) on the same 6000 x 4000 mosaic, in turn,
# on every processor, under `taskset -c 0,1` and under `taskset -c 0` (the figure a core).
# Usage: bench/debayer_speed.sh [BUILD_DIR [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
for cpus in all 0,1 0; do
  echo "== processors: $cpus"
  pin=()
  [ "$cpus" = all ] || pin=(taskset -c "$cpus")
  "${pin[@]}" "$build/bench/debayer_bench" 6000 4000 "$rounds"
  "${pin[@]}" /usr/bin/python3 bench/debayer_opencv_speed.py 6000 4000 "$rounds"
done
