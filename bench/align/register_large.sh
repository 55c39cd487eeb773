#!/usr/bin/env bash
# Registration against Siril on large grey frames, and the aligned stack against Siril's
# register + stack. 10 frames of 6000 x 4000 (tools/make_aligned_series, about 600 stars,
# shifts, rotations, a half turn, a mirrored frame; copied as 16-bit grey FITS by
# grey_fits.py): `framestack-cli align` (read, detect, match, Lanczos-3, write) against
# `siril-cli` `register` (its sequence converted once, untimed; register writes the registered
# sequence). 10 frames of 3000 x 2000 (about 300 stars): `framestack-cli sigma-clipping
# --align stars` (read, align, resample into the run's cache, combine, write the TIFF) against
# `register` then `stack r_frame_ rej s 3 3 -nonorm` in one Siril script. Every core and
# `taskset -c 0,1`, REPS rounds (default 3) interleaved, medians, their ratio, peak memory.
#
# Usage: bench/align/register_large.sh [BUILD_DIR]   (default: build)
#   BENCH_DIR  where the frames go (default: /tmp/framestack-bench-register-large; about 3 GB)
#   REPS       rounds (default 3)
#   LARGE      frames of 6000 x 4000 (default 10)
# Measuring only: siril (siril-cli) and python3-astropy, python3-numpy.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-bench-register-large}"
REPS="${REPS:-3}"
LARGE="${LARGE:-10}"  # frames of 6000 x 4000
python=/usr/bin/python3
command -v siril-cli >/dev/null || { echo "siril-cli is not installed (Debian's siril)"; exit 1; }
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
cmake --build "$build" --target framestack-cli make_aligned_series -j 4 >/dev/null
cli="$build/src/cli/framestack-cli"

# series NAME WIDTH HEIGHT STARS COUNT: COUNT grey FITS frames in $data/NAME/grey, Siril's
# sequence of them in $data/NAME/siril/seq.
series() {
  local dir="$data/$1" last
  last="$(printf '%s/grey/frame_%03d.fits' "$dir" "$5")"
  # A series made for another count is made again (its frames, its truth, Siril's sequence).
  [[ -f "$dir/count" && $(cat "$dir/count") == "$5" ]] || { rm -rf "$dir" && mkdir -p "$dir" && echo "$5" >"$dir/count"; }
  [[ -f "$dir/rgb/truth.json" ]] || "$build/tools/make_aligned_series" stars "$dir/rgb" "$5" "$2" "$3" "$4" >/dev/null
  [[ -f "$last" ]] || $python "$here/grey_fits.py" "$dir/grey" "$2" "$3" "$dir"/rgb/frame_*.tif
  if [[ ! -f "$dir/siril/seq/frame_.seq" ]]; then
    rm -rf "$dir/siril" && mkdir -p "$dir/siril"
    ln -s "$dir"/grey/frame_*.fits "$dir/siril/"
    printf 'requires 1.0.0\nconvert frame -out=./seq\n' >"$dir/siril/convert.ssf"
    siril-cli -d "$dir/siril" -s "$dir/siril/convert.ssf" >/dev/null 2>&1
  fi
}
series large 6000 4000 600 "$LARGE"
series stack 3000 2000 300 10
printf 'requires 1.0.0\ncd seq\nregister frame\n' >"$data/large/siril/register.ssf"
printf 'requires 1.0.0\ncd seq\nregister frame\nstack r_frame_ rej s 3 3 -nonorm -out=result\n' \
  >"$data/stack/siril/stack.ssf"

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared)"
echo "| Job | CPUs | framestack s | Siril s | Siril / framestack | framestack MiB | Siril MiB |"
echo "|---|---|---|---|---|---|---|"
# row LABEL CPUS SIRIL_DIR SIRIL_SCRIPT FRAMESTACK_ARGS...
row() {
  local label=$1 cpus=$2 work=$3 script=$4
  shift 4
  local prefix=(env) ours="" sirils="" ourPeak=0 sirilPeak=0 o s
  [[ "$cpus" == all ]] || prefix=(taskset -c "$cpus")
  cat "$work"/../grey/frame_*.fits "$work"/seq/frame_*.fit >/dev/null  # a warm page cache for both
  for ((r = 0; r < REPS; ++r)); do
    rm -rf "$data/out"
    measure_or_exit "${prefix[@]}" "$cli" "$@" --quiet -o "$data/out" "$work"/../grey/frame_*.fits
    ours+=" $SECONDS_TAKEN"
    ((PEAK_KB > ourPeak)) && ourPeak=$PEAK_KB
    rm -f "$work"/seq/r_frame_* "$work"/seq/result*
    measure_or_exit "${prefix[@]}" siril-cli -d "$work" -s "$work/$script"
    sirils+=" $SECONDS_TAKEN"
    ((PEAK_KB > sirilPeak)) && sirilPeak=$PEAK_KB
  done
  o="$(echo "$ours" | median)" s="$(echo "$sirils" | median)"
  echo "| $label | $cpus | $o | $s | $(ratio "$s" "$o")x | $((ourPeak / 1024)) | $((sirilPeak / 1024)) |"
}
for cpus in all 0,1; do
  row "align, $LARGE x 6000x4000" "$cpus" "$data/large/siril" register.ssf align
done
for cpus in all 0,1; do
  row "sigma-clipping --align stars, 10 x 3000x2000" "$cpus" "$data/stack/siril" stack.ssf \
    sigma-clipping --align stars
done
registered="$(siril-cli -d "$data/large/siril" -s "$data/large/siril/register.ssf" 2>&1 | grep -o 'Total: .* registered' || true)"
echo "siril register, $LARGE frames of 6000 x 4000: $registered"
rm -rf "$data/out"
