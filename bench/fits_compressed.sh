#!/usr/bin/env bash
# Compressed FITS: a series of 20 RICE_1-compressed 4096 x 4096 frames (tools/make_series, made
# grey 16-bit FITS by ImageMagick, compressed by fpack). Measures an average combine of the
# series against funpack's time to decompress the same files, and the combine's peak memory
# for 10 and for 20 frames (the decoded frames go to a cache on disk, not to memory, and the
# frames decoded at one time hold at most a fixed budget, reached here by 10 frames).
#
# Usage: bench/fits_compressed.sh [BUILD_DIR]   (default: build)
#   BENCH_DIR   where the frames go (default: /tmp/framestack-bench-fits; about 1 GB while
#               the frames are made, removed at the end unless KEEP_FRAMES=1)
# Needs (for measuring only) libcfitsio-bin (fpack, funpack) and imagemagick.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-bench-fits}"
COUNT=20
SMALL=10
SIZE=4096

for tool in fpack funpack convert; do
  command -v "$tool" >/dev/null || {
    echo "fits_compressed.sh: $tool not found (apt-get install libcfitsio-bin imagemagick)" >&2
    exit 2
  }
done

# An existing build keeps its own options (the desktop program among them).
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
cmake --build "$build" --target framestack-cli make_series -j 6 >/dev/null
cli="$build/src/cli/framestack-cli"

mkdir -p "$data"
if [[ ${KEEP_FRAMES:-0} != 1 ]]; then trap 'rm -rf "$data"' EXIT; fi
have=$(find "$data" -maxdepth 1 -name 'frame_*.fits.fz' 2>/dev/null | wc -l)
if ((have < COUNT)); then
  echo "making $COUNT RICE_1 frames of $SIZE x $SIZE in $data"
  for ((i = 0; i < COUNT; ++i)); do
    name=$(printf 'frame_%03d' "$i")
    tmp="$data/tmp-$i"
    mkdir -p "$tmp"
    # One frame a call, each with a seed of its own, so that the TIFF never pile up.
    "$build/tools/make_series" "$tmp" 1 $SIZE $SIZE tif $((i + 1)) >/dev/null
    convert "$tmp"/*.tif -colorspace Gray -depth 16 "$tmp/$name.fits"
    rm -f "$data/$name.fits.fz"
    fpack -r -O "$data/$name.fits.fz" "$tmp/$name.fits"
    rm -rf "$tmp"
  done
fi
frames=("$data"/frame_*.fits.fz)

# funpack over every frame, each to a file of its own as the combine's cache writes them.
cat >"$data/unpack.sh" <<'SCRIPT'
out="$1/unpacked"
shift
mkdir -p "$out"
for f in "$@"; do funpack -O "$out/$(basename "$f" .fz)" "$f"; done
rm -rf "$out"
SCRIPT

echo "cores: $(nproc); frames: $COUNT of $SIZE x $SIZE, RICE_1, $(du -sh "$data" | cut -f1) in all"
best_of_three bash "$data/unpack.sh" "$data" "${frames[@]}"
funpack_s=$SECONDS_TAKEN
best_of_three "$cli" average --quiet -o "$data/out" "${frames[@]}"
combine_s=$SECONDS_TAKEN combine_kb=$PEAK_KB
measure_or_exit "$cli" average --quiet -o "$data/out" "${frames[@]:0:SMALL}"
small_kb=$PEAK_KB
time_ratio=$(ratio "$combine_s" "$funpack_s")
memory_ratio=$(ratio "$combine_kb" "$small_kb")
printf 'funpack %d frames %7.2f s | average %d frames %7.2f s peak %5d MB | time ratio %s\n' \
  $COUNT "$funpack_s" $COUNT "$combine_s" $((combine_kb / 1024)) "$time_ratio"
printf 'average %d frames peak %5d MB | %d frames peak %5d MB | memory ratio %s\n' \
  $SMALL $((small_kb / 1024)) $COUNT $((combine_kb / 1024)) "$memory_ratio"
failed=0
if awk "BEGIN {exit !($time_ratio > 1.5)}"; then
  echo "fits_compressed.sh: the combine takes more than 1.5 times funpack's time" >&2
  failed=1
fi
if awk "BEGIN {exit !($memory_ratio > 1.10)}"; then
  echo "fits_compressed.sh: $COUNT frames take more than 10% more memory than $SMALL" >&2
  failed=1
fi
exit $failed
