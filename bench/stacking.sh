#!/usr/bin/env bash
# Stacking benchmark: 10 frames of 3000 x 2000 16-bit RGB TIFF through each method with
# framestack-cli, against the floor (read every input once, write one result) and against
# the baseline that reads every frame whole once per 30-row strip; peak memory of 10 and
# 40 frames. Prints wall times, peak RSS and the ratios the targets are stated in.
#
# Usage: bench/stacking.sh [BUILD_DIR]   (default: build)
#   BENCH_DIR   where the frames go (default: /tmp/framestack-bench; about 1.5 GB)
#   JOBS        --jobs for framestack-cli (default 0: all processors)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-bench}"
jobs="${JOBS:-0}"
W=3000
H=2000

# An existing build keeps its own options (the desktop program among them).
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
cmake --build "$build" --target framestack-cli make_series reread_baseline io_floor -j 6 >/dev/null
cli="$build/src/cli/framestack-cli"

if [[ ! -f "$data/series40/frame_040.tif" ]]; then
  "$build/tools/make_series" "$data/series40" 40 $W $H tif 7 >/dev/null
fi
frames10=("$data"/series40/frame_00[1-9].tif "$data/series40/frame_010.tif")
frames40=("$data"/series40/frame_0*.tif)
out="$data/out"
mkdir -p "$out"


cat "${frames40[@]}" >/dev/null  # warm the page cache
result_mb=$(awk "BEGIN {printf \"%.1f\", $W * $H * 6 / 1048576}")

echo "Stacking benchmark: 10 frames of ${W} x ${H} 16-bit RGB TIFF, $(nproc) processors," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-28s %9s %10s\n" "run" "wall s" "peak MiB"

best_of_three "$build/bench/io_floor" "$out/floor.tif" $W $H "${frames10[@]}"
floor=$SECONDS_TAKEN
printf "%-28s %9.3f %10.1f\n" "read inputs + write result" "$floor" "$(ratio "$PEAK_KB" 1024)"

declare -A wall peak
for method in average median sigma-clipping sigma-median-clipping; do
  best_of_three "$cli" "$method" --quiet --jobs "$jobs" -o "$out" "${frames10[@]}"
  wall[$method]=$SECONDS_TAKEN
  peak[$method]=$PEAK_KB
  printf "%-28s %9.3f %10.1f\n" "$method" "$SECONDS_TAKEN" "$(ratio "$PEAK_KB" 1024)"
done

measure_or_exit "$build/bench/reread_baseline" average "$out/baseline.tif" "${frames10[@]}"
baseline=$SECONDS_TAKEN
printf "%-28s %9.3f %10.1f\n" "baseline average (reread)" "$baseline" "$(ratio "$PEAK_KB" 1024)"
cmp -s "$out/baseline.tif" "$out/AverageResult.tif" || echo "  (warning: baseline result differs)"

measure_or_exit "$cli" average --quiet --jobs "$jobs" -o "$out" "${frames40[@]}"
peak40=$PEAK_KB
printf "%-28s %9.3f %10.1f\n" "average, 40 frames" "$SECONDS_TAKEN" "$(ratio "$PEAK_KB" 1024)"
measure_or_exit "$cli" sigma-clipping --quiet --jobs "$jobs" -o "$out" "${frames40[@]}"
peak40sc=$PEAK_KB
printf "%-28s %9.3f %10.1f\n" "sigma-clipping, 40 frames" "$SECONDS_TAKEN" "$(ratio "$PEAK_KB" 1024)"

echo
echo "Ratios (target in brackets):"
echo "  average / (read + write)            $(ratio "${wall[average]}" "$floor")   (<= 2)"
echo "  sigma-clipping / average            $(ratio "${wall[sigma-clipping]}" "${wall[average]}")   (<= 3)"
echo "  reread baseline / average           $(ratio "$baseline" "${wall[average]}")   (reported)"
echo "  peak average / result ($result_mb MiB)    $(ratio "${peak[average]}" $((W * H * 6 / 1024)))   (< 3)"
echo "  peak sigma-clipping / result        $(ratio "${peak[sigma-clipping]}" $((W * H * 6 / 1024)))   (< 3)"
echo "  peak 40 / 10 frames, average        $(ratio "$peak40" "${peak[average]}")   (<= 1.10)"
echo "  peak 40 / 10 frames, sigma-clipping $(ratio "$peak40sc" "${peak[sigma-clipping]}")   (<= 1.10)"
