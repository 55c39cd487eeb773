#!/usr/bin/env bash
# The whole aligned stack against Siril's register + stack on 16-bit grey FITS:
# `framestack-cli sigma-clipping --align stars` (read, align, resample into the run's cache,
# combine, write the TIFF) against one Siril script of `register frame` and `stack r_frame_
# rej s 3 3 -nonorm` (its sequence converted once, untimed), on the series register.sh and
# register_large.sh make: 10 and 50 frames of 3000 x 2000, and register_large.sh's frames of
# 6000 x 4000, all turned anywhere (half turns, quarter turns, a mirrored frame: most go through
# the run's cache); and 10 and 50 lights of night.sh's night (16-bit FITS of 3000 x 2000,
# dithered by a few pixels without a turn, as a mount gives them: resampled as read). Every
# core and `taskset -c 0,1`, REPS rounds (default 3) interleaved, medians, their ratio and
# peak memory. Run register.sh, register_large.sh and night.sh once first (they make the
# frames; Siril's sequences of the lights are made here, untimed, as links to the lights).
#
# Usage: bench/align/aligned_stack.sh [BUILD_DIR]   (default: build)
#   REGISTER_DIR  register.sh's folder (default: /tmp/framestack-bench-register)
#   LARGE_DIR     register_large.sh's folder (default: /tmp/framestack-bench-register-large)
#   NIGHT_DIR     night.sh's folder (default: /tmp/framestack-night)
#   REPS          rounds (default 3)
# Measuring only: siril (siril-cli).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
small="${REGISTER_DIR:-/tmp/framestack-bench-register}"
large="${LARGE_DIR:-/tmp/framestack-bench-register-large}"
night="${NIGHT_DIR:-/tmp/framestack-night}"
REPS="${REPS:-3}"
command -v siril-cli >/dev/null || { echo "siril-cli is not installed (Debian's siril)"; exit 1; }
cmake --build "$build" --target framestack-cli -j 4 >/dev/null
cli="$build/src/cli/framestack-cli"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared)"
echo "| Frames | CPUs | framestack s | Siril s | Siril / framestack | framestack MiB | Siril MiB |"
echo "|---|---|---|---|---|---|---|"
# row LABEL SIRIL_DIR SEQUENCE FRAME...: SIRIL_DIR holds Siril's sequence SEQUENCE of the
# frames in seq/.
row() {
  local label=$1 work=$2 seq=$3
  shift 3
  [[ -e "$work/seq/${seq}_00001.fit" ]] || { echo "no Siril sequence in $work: run register.sh and register_large.sh"; exit 1; }
  printf 'requires 1.0.0\ncd seq\nregister %s\nstack r_%s_ rej s 3 3 -nonorm -out=result\n' \
    "$seq" "$seq" >"$work/stack.ssf"
  cat "$@" "$work"/seq/"$seq"_*.fit >/dev/null  # a warm page cache for both
  for cpus in all 0,1; do
    local prefix=(env) ours="" sirils="" ourPeak=0 sirilPeak=0 o s
    [[ "$cpus" == all ]] || prefix=(taskset -c "$cpus")
    for ((r = 0; r < REPS; ++r)); do
      measure_or_exit "${prefix[@]}" "$cli" sigma-clipping --align stars --quiet -o "$out" "$@"
      ours+=" $SECONDS_TAKEN"
      ((PEAK_KB > ourPeak)) && ourPeak=$PEAK_KB
      rm -f "$work"/seq/r_"$seq"_* "$work"/seq/result*
      measure_or_exit "${prefix[@]}" siril-cli -d "$work" -s "$work/stack.ssf"
      sirils+=" $SECONDS_TAKEN"
      ((PEAK_KB > sirilPeak)) && sirilPeak=$PEAK_KB
    done
    o="$(echo "$ours" | median)" s="$(echo "$sirils" | median)"
    echo "| $label | $cpus | $o | $s | $(ratio "$s" "$o")x | $((ourPeak / 1024)) | $((sirilPeak / 1024)) |"
  done
  rm -f "$work"/seq/r_"$seq"_* "$work"/seq/result*
}
lights=("$night"/3000x2000/lights/*.fit)
for count in 10 50; do
  ((${#lights[@]} >= count)) || { echo "no night in $night: run night.sh"; break; }
  work="$night/siril-lights-$count"
  if [[ ! -e "$work/seq/light_00001.fit" ]]; then
    rm -rf "$work" && mkdir -p "$work"
    ln -s "${lights[@]:0:$count}" "$work/"
    printf 'requires 1.0.0\nconvert light -out=./seq\n' >"$work/convert.ssf"
    siril-cli -d "$work" -s "$work/convert.ssf" >/dev/null 2>&1
  fi
  row "dithered, $count x 3000x2000" "$work" light "${lights[@]:0:$count}"
done
grey=("$small"/grey/frame_*.fits)
row "turned, 10 x 3000x2000" "$small/siril-10" frame "${grey[@]:0:10}"
row "turned, 50 x 3000x2000" "$small/siril-50" frame "${grey[@]:0:50}"
largeFrames=("$large"/large/grey/frame_*.fits)
row "turned, ${#largeFrames[@]} x 6000x4000" "$large/large/siril" frame "${largeFrames[@]}"
