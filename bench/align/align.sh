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
# its conversion from TIFF is not timed). The three run interleaved, REPS rounds (default 5),
# medians and their ratios printed; on all cores and again under taskset -c 0,1.
#
# Usage: bench/align/align.sh [BUILD_DIR]   (default: build)
#   BENCH_DIR   where the frames go (default: /tmp/framestack-bench-align; about 1 GB)
#   REPS        rounds of the side-by-side timing (default 5)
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

# Siril's sequence, converted once (not timed).
siril=""
if command -v siril-cli >/dev/null; then
  siril=1
  work="$data/siril"
  rm -rf "$work" && mkdir -p "$work"
  ln -s "${frames[@]}" "$work/"
  printf 'requires 1.0.0\nconvert frame -out=./seq\n' >"$work/convert.ssf"
  printf 'requires 1.0.0\ncd seq\nregister frame\n' >"$work/register.ssf"
  siril-cli -d "$work" -s "$work/convert.ssf" >/dev/null 2>&1
else
  echo "siril-cli: not installed, skipped"
fi
astro=""
if $python -c "import astroalign, tifffile" 2>/dev/null; then
  astro=1
else
  echo "astroalign: not installed, skipped"
fi

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The three side by side, interleaved, REPS times (the machine is shared: its load changes
# from one second to the next, so each round runs all three under about the same load).
# $1: a name for the figures, the rest: the prefix of the commands (env or a taskset).
compare() {
  local prefix=("${@:2}") ours="" sirils="" astros="" peak=0
  for ((r = 0; r < REPS; ++r)); do
    rm -rf "$data/ours"
    measure_or_exit "${prefix[@]}" "$cli" align --quiet -o "$data/ours" --transforms "$data/ours.json" "${frames[@]}"
    ours+=" $SECONDS_TAKEN"
    ((PEAK_KB > peak)) && peak=$PEAK_KB
    if [[ -n "$siril" ]]; then
      measure_or_exit "${prefix[@]}" siril-cli -d "$work" -s "$work/register.ssf"
      sirils+=" $SECONDS_TAKEN"
    fi
    if [[ -n "$astro" ]]; then
      astros+=" $("${prefix[@]}" $python "$here/astroalign_series.py" "$data/astroalign.json" "${frames[@]}" | awk '{print $2}')"
    fi
  done
  local o s a
  o="$(echo "$ours" | median)"
  echo "$1: framestack align: median ${o} s of$ours; peak ${peak} kB"
  if [[ -n "$siril" ]]; then
    s="$(echo "$sirils" | median)"
    echo "$1: siril register:  median ${s} s of$sirils"
  fi
  if [[ -n "$astro" ]]; then
    a="$(echo "$astros" | median)"
    echo "$1: astroalign:      median ${a} s of$astros (alignment only, reading not timed)"
  fi
  [[ -n "$siril" ]] && echo "$1: siril / framestack:      $(ratio "$s" "$o")x"
  [[ -n "$astro" ]] && echo "$1: astroalign / framestack: $(ratio "$a" "$o")x"
  echo
}

REPS="${REPS:-5}"
compare "all cores" env
if (($(nproc) > 2)) && command -v taskset >/dev/null; then compare "2 cores" taskset -c 0,1; fi

$python "$here/accuracy.py" "$stars/truth.json" "$data/ours.json" $W $H framestack | tail -1
[[ -n "$astro" ]] && $python "$here/accuracy.py" "$stars/truth.json" "$data/astroalign.json" $W $H astroalign | tail -1
if [[ -n "$siril" ]]; then
  registered="$(siril-cli -d "$work" -s "$work/register.ssf" 2>&1 | grep -o 'Total: .* registered' || true)"
  echo "siril register: $registered (its transforms are not compared here)"
fi

# The aligned combine: the frames aligned into the run's cache, then combined; its peak
# memory is what stays flat in the number of frames.
rm -rf "$data/combined"
best_of_three "$cli" sigma-clipping --quiet --align stars -o "$data/combined" "${frames[@]}"
echo "framestack sigma-clipping --align stars: ${SECONDS_TAKEN} s, peak ${PEAK_KB} kB"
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
