#!/usr/bin/env bash
# Alignment benchmark: accuracy and speed of star alignment on 10 frames of 3000 x 2000 with
# known transforms (shifts up to 10 % of the width, any rotation, one frame turned by 180
# degrees, one mirrored, scale 0.98 .. 1.02, about 300 stars, hot pixels, a satellite trail),
# side by side with astroalign (find_transform + apply_transform) and Siril's register, all in
# one run; and the accuracy of phase correlation on shifted solar disks.
#
# Accuracy: for every frame the RMS distance, over a 20 x 20 grid of positions across the
# frame, between the recovered and the true transform. Speed: wall time of aligning and
# resampling all frames (ours also reads the TIFF frames and writes the aligned TIFFs;
# astroalign's reading is not timed; Siril's register reads and writes its FITS sequence,
# its conversion from TIFF is not timed). Ours and Siril: best of three; astroalign: one run.
#
# Usage: bench/align/align.sh [BUILD_DIR]   (default: build)
#   BENCH_DIR   where the frames go (default: /tmp/framestack-bench-align; about 1 GB)
# Measuring only, not build or test dependencies: python3-astroalign, python3-tifffile,
# python3-numpy and siril (siril-cli); a missing one is skipped.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-bench-align}"
COUNT=10 W=3000 H=2000 STARS=300 DISK=1024
python=/usr/bin/python3

[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
cmake --build "$build" --target framestack-cli make_aligned_series -j 6 >/dev/null
cli="$build/src/cli/framestack-cli"
maker="$build/tools/make_aligned_series"

stars="$data/stars" disk="$data/disk"
[[ -f "$stars/truth.json" ]] || "$maker" stars "$stars" $COUNT $W $H $STARS >/dev/null
[[ -f "$disk/truth.json" ]] || "$maker" disk "$disk" $COUNT $DISK >/dev/null
frames=("$stars"/frame_*.tif)
cat "${frames[@]}" >/dev/null  # warm the page cache for everyone alike

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared)"
echo "series: $COUNT frames of ${W}x${H}, about $STARS stars each"
echo

rm -rf "$data/ours"
best_of_three "$cli" align --quiet -o "$data/ours" --transforms "$data/ours.json" "${frames[@]}"
ours=$SECONDS_TAKEN
echo "framestack align:  ${ours} s, peak ${PEAK_KB} kB"
# The aligned combine: the frames aligned into the run's cache, then combined; its peak
# memory is what stays flat in the number of frames.
rm -rf "$data/combined"
best_of_three "$cli" sigma-clipping --quiet --align stars -o "$data/combined" "${frames[@]}"
echo "framestack sigma-clipping --align stars: ${SECONDS_TAKEN} s, peak ${PEAK_KB} kB"
$python "$here/accuracy.py" "$stars/truth.json" "$data/ours.json" $W $H framestack | tail -1

astro=""
if $python -c "import astroalign, tifffile" 2>/dev/null; then
  astro="$($python "$here/astroalign_series.py" "$data/astroalign.json" "${frames[@]}" | awk '{print $2}')"
  echo "astroalign:        ${astro} s (alignment only, reading not timed)"
  $python "$here/accuracy.py" "$stars/truth.json" "$data/astroalign.json" $W $H astroalign | tail -1
else
  echo "astroalign: not installed, skipped"
fi

siril=""
if command -v siril-cli >/dev/null; then
  work="$data/siril"
  rm -rf "$work" && mkdir -p "$work"
  ln -s "${frames[@]}" "$work/"
  printf 'requires 1.0.0\nconvert frame -out=./seq\n' >"$work/convert.ssf"
  printf 'requires 1.0.0\ncd seq\nregister frame\n' >"$work/register.ssf"
  siril-cli -d "$work" -s "$work/convert.ssf" >/dev/null 2>&1
  best_of_three siril-cli -d "$work" -s "$work/register.ssf"
  siril=$SECONDS_TAKEN
  registered="$(siril-cli -d "$work" -s "$work/register.ssf" 2>&1 | grep -o 'Total: .* registered' || true)"
  echo "siril register:    ${siril} s ($registered; its transforms are not compared here)"
else
  echo "siril-cli: not installed, skipped"
fi

echo
[[ -n "$astro" ]] && echo "astroalign / framestack: $(ratio "$astro" "$ours")x"
[[ -n "$siril" ]] && echo "siril / framestack:      $(ratio "$siril" "$ours")x"

echo
echo "sparse field: $COUNT frames of ${W}x${H}, about 50 stars each (accuracy only)"
sparse="$data/sparse"
[[ -f "$sparse/truth.json" ]] || "$maker" stars "$sparse" $COUNT $W $H 50 5 >/dev/null
rm -rf "$data/sparse-out"
measure_or_exit "$cli" align --quiet -o "$data/sparse-out" --transforms "$data/sparse.json" "$sparse"/frame_*.tif
$python "$here/accuracy.py" "$sparse/truth.json" "$data/sparse.json" $W $H framestack | tail -1
if [[ -n "$astro" ]]; then
  $python "$here/astroalign_series.py" "$data/sparse-astroalign.json" "$sparse"/frame_*.tif >/dev/null
  $python "$here/accuracy.py" "$sparse/truth.json" "$data/sparse-astroalign.json" $W $H astroalign | tail -1
fi

echo
echo "phase correlation: $COUNT solar disks of ${DISK}x${DISK}, known sub-pixel shifts"
rm -rf "$data/disk-out"
measure_or_exit "$cli" align --quiet --align phase -o "$data/disk-out" --transforms "$data/phase.json" "$disk"/frame_*.tif
echo "framestack align --align phase: ${SECONDS_TAKEN} s"
$python "$here/accuracy.py" "$disk/truth.json" "$data/phase.json" $DISK $DISK phase | tail -1
