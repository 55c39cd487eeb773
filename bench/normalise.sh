#!/usr/bin/env bash
# Normalise benchmark: 4 frames of 4096 x 4096 (16-bit grey TIFF, and 16-bit RGB TIFF) through
# framestack-cli normalise, against the floor: the three 3600 x 3600 inverse transforms alone
# plus one read and one write of every frame. Prints best-of-three wall times, peak RSS and
# the ratios the target is stated in (Normalise within 2x of the floor).
#
# Usage: bench/normalise.sh [BUILD_DIR]   (default: build)
#   BENCH_DIR   where the frames go (default: /tmp/framestack-bench-normalise; about 1.3 GB)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-bench-normalise}"
SIZE=4096
COUNT=4

# An existing build keeps its own options (the desktop program among them).
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
cmake --build "$build" --target framestack-cli normalise_bench -j 6 >/dev/null
cli="$build/src/cli/framestack-cli"
helper="$build/bench/normalise_bench"

for kind in grey rgb; do
  if [[ ! -f "$data/$kind/frame_0$COUNT.tif" ]]; then
    "$helper" frames "$data/$kind" $COUNT $SIZE $kind
  fi
done


echo "cores: $(nproc); frames: $COUNT x ${SIZE}x${SIZE}"
for kind in grey rgb; do
  frames=("$data/$kind"/frame_*.tif)
  best_of_three "$helper" floor "$data/out-floor" "${frames[@]}"
  floor=$SECONDS_TAKEN
  floor_kb=$PEAK_KB
  best_of_three "$cli" normalise --quiet -o "$data/out-$kind" "${frames[@]}"
  run=$SECONDS_TAKEN
  run_kb=$PEAK_KB
  printf '%-5s floor (3 transforms + read + write) %6.2f s  peak %4d MB\n' "$kind" "$floor" $((floor_kb / 1024))
  printf '%-5s normalise                            %6.2f s  peak %4d MB  ratio %.2f\n' \
    "$kind" "$run" $((run_kb / 1024)) "$(awk "BEGIN {print $run / $floor}")"
done
"$helper" floor "$data/out-floor" "$data/grey/frame_01.tif" | sed 's/^/one frame floor: /'
rm -rf "$data/out-floor" "$data"/out-grey "$data"/out-rgb
