#!/usr/bin/env bash
# Load test: a series of 200 frames of 2000 x 1500 (16-bit RGB TIFF, 18 MB each) through every
# combine operation of framestack-cli, against the first 20 frames of the same series. Each run
# must reach its end, with a peak resident memory within 10% of the 20-frame run's.
#
# Usage: bench/load.sh [BUILD_DIR]   (default: build)
#   BENCH_DIR   where the frames go (default: /tmp/framestack-bench-load; about 3.6 GB,
#               removed at the end unless KEEP_FRAMES=1)
#   OPERATIONS  the combine operations to measure (default: all four)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-bench-load}"
operations=(${OPERATIONS:-average median sigma-clipping sigma-median-clipping})
COUNT=200
SMALL=20
WIDTH=2000
HEIGHT=1500
frame_bytes=$((WIDTH * HEIGHT * 6 + 192))

# An existing build keeps its own options (the desktop program among them).
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
cmake --build "$build" --target framestack-cli load_frames -j 6 >/dev/null
cli="$build/src/cli/framestack-cli"

mkdir -p "$data"
needed_kb=$(((COUNT * frame_bytes) / 1024 + 200 * 1024))
free_kb=$(df -Pk "$data" | awk 'NR == 2 {print $4}')
have=$(find "$data" -maxdepth 1 -name 'frame_*.tif' -size "${frame_bytes}c" 2>/dev/null | wc -l)
if ((have < COUNT && free_kb < needed_kb)); then
  echo "load.sh: $data has $((free_kb / 1024)) MB free, the series needs $((needed_kb / 1024)) MB" >&2
  exit 1
fi
if [[ ${KEEP_FRAMES:-0} != 1 ]]; then trap 'rm -rf "$data"' EXIT; fi
if ((have < COUNT)); then
  echo "writing $COUNT frames of ${WIDTH} x ${HEIGHT} into $data"
  "$build/bench/load_frames" "$data" $COUNT $WIDTH $HEIGHT
fi
frames=("$data"/frame_*.tif)


echo "cores: $(nproc); frames: $SMALL and $COUNT of ${WIDTH} x ${HEIGHT}"
failed=0
for op in "${operations[@]}"; do
  # A first run of the small series warms the page cache for its frames.
  measure "$cli" "$op" --quiet -o "$data/out-small" "${frames[@]:0:SMALL}"
  measure "$cli" "$op" --quiet -o "$data/out-small" "${frames[@]:0:SMALL}"
  small_s=$SECONDS_TAKEN small_kb=$PEAK_KB small_status=$STATUS
  measure "$cli" "$op" --quiet -o "$data/out-large" "${frames[@]}"
  large_s=$SECONDS_TAKEN large_kb=$PEAK_KB large_status=$STATUS
  ratio=$(awk "BEGIN {printf \"%.3f\", $large_kb / $small_kb}")
  printf '%-22s %3d frames %7.2f s peak %5d MB | %3d frames %7.2f s peak %5d MB | memory ratio %s\n' \
    "$op" $SMALL "$small_s" $((small_kb / 1024)) $COUNT "$large_s" $((large_kb / 1024)) "$ratio"
  if ((small_status != 0 || large_status != 0)); then
    echo "load.sh: $op ended with status $small_status / $large_status" >&2
    failed=1
  elif awk "BEGIN {exit !($ratio > 1.10)}"; then
    echo "load.sh: $op: the $COUNT-frame run takes more than 10% more memory than $SMALL frames" >&2
    failed=1
  fi
done
exit $failed
