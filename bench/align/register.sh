#!/usr/bin/env bash
# Registration speed against Siril's register on 16-bit grey FITS (a monochrome camera's
# frames): 10 and 50 frames of 3000 x 2000 made with tools/make_aligned_series (about 300
# stars, shifts, rotations, a mirrored frame) and copied as grey FITS by grey_fits.py. Times
# `framestack-cli align` (reading, detection, matching, Lanczos-3 resampling, writing the
# aligned frames) against `siril-cli` `register` (its FITS sequence converted once, untimed;
# register writes the registered sequence), interleaved over REPS rounds (default 3), on every
# core and under `taskset -c 0,1`; medians, their ratio and peak memory.
#
# Usage: bench/align/register.sh [BUILD_DIR]   (default: build)
#   BENCH_DIR  where the frames go (default: /tmp/framestack-bench-register; about 3 GB)
#   REPS       rounds (default 3)
#   CLI        the framestack-cli to time (default: BUILD_DIR's; then nothing is built)
# Measuring only: siril (siril-cli) and python3-astropy, python3-numpy.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-bench-register}"
REPS="${REPS:-3}"
W=3000 H=2000 STARS=300
python=/usr/bin/python3
command -v siril-cli >/dev/null || { echo "siril-cli is not installed (Debian's siril)"; exit 1; }

if [[ -z "${CLI:-}" ]]; then
  [[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
  cmake --build "$build" --target framestack-cli make_aligned_series -j 6 >/dev/null
fi
cli="${CLI:-$build/src/cli/framestack-cli}"
[[ -f "$data/rgb/truth.json" ]] || "$build/tools/make_aligned_series" stars "$data/rgb" 50 $W $H $STARS >/dev/null
[[ -f "$data/grey/frame_050.fits" ]] || $python "$here/grey_fits.py" "$data/grey" $W $H "$data"/rgb/frame_*.tif

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared)"
echo "| Frames | CPUs | framestack align s | Siril register s | Siril / framestack | framestack MiB | Siril MiB |"
echo "|---|---|---|---|---|---|---|"
for count in 10 50; do
  frames=("$data"/grey/frame_*.fits)
  frames=("${frames[@]:0:$count}")
  work="$data/siril-$count"
  if [[ ! -f "$work/seq/frame_.seq" ]]; then
    rm -rf "$work" && mkdir -p "$work"
    ln -s "${frames[@]}" "$work/"
    printf 'requires 1.0.0\nconvert frame -out=./seq\n' >"$work/convert.ssf"
    siril-cli -d "$work" -s "$work/convert.ssf" >/dev/null 2>&1
  fi
  printf 'requires 1.0.0\ncd seq\nregister frame\n' >"$work/register.ssf"
  cat "${frames[@]}" "$work"/seq/frame_*.fit >/dev/null  # a warm page cache for both
  for cpus in all 0,1; do
    prefix=(env)
    [[ "$cpus" == all ]] || prefix=(taskset -c "$cpus")
    ours="" sirils="" ourPeak=0 sirilPeak=0
    for ((r = 0; r < REPS; ++r)); do
      rm -rf "$data/out"
      measure_or_exit "${prefix[@]}" "$cli" align --quiet -o "$data/out" "${frames[@]}"
      ours+=" $SECONDS_TAKEN"
      ((PEAK_KB > ourPeak)) && ourPeak=$PEAK_KB
      rm -f "$work"/seq/r_frame_*
      measure_or_exit "${prefix[@]}" siril-cli -d "$work" -s "$work/register.ssf"
      sirils+=" $SECONDS_TAKEN"
      ((PEAK_KB > sirilPeak)) && sirilPeak=$PEAK_KB
    done
    o="$(echo "$ours" | median)" s="$(echo "$sirils" | median)"
    echo "| $count | $cpus | $o | $s | $(ratio "$s" "$o")x | $((ourPeak / 1024)) | $((sirilPeak / 1024)) |"
  done
done
registered="$(siril-cli -d "$data/siril-50" -s "$data/siril-50/register.ssf" 2>&1 | grep -o 'Total: .* registered' || true)"
echo "siril register, 50 frames: $registered"
rm -rf "$data/out"
