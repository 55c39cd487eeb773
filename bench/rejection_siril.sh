#!/usr/bin/env bash
# The tunable rejection against Siril (siril-cli), each option against Siril's same rejection,
# whole process against whole process, side by side:
#   sigma 3:3           sigma-clipping --kappa 3 --passes converge
#                       stack SEQ rej s 3 3 -nonorm
#   winsorized 3:3      winsorized-sigma-clipping --kappa 3 --passes converge
#                       stack SEQ rej w 3 3 -nonorm
#   linear fit 3:3      linear-fit-clipping --kappa 3 --passes converge
#                       stack SEQ rej l 3 3 -nonorm
#   addscale            sigma-clipping --kappa 3 --passes converge --scaling additive+scale
#                       stack SEQ rej s 3 3 -norm=addscale
#   addscale + weights  the same with --weights noise
#                       stack SEQ rej s 3 3 -norm=addscale -weighted
# Series (tools/make_series, kept in BENCH_DIR, shared with siril_compare.sh):
#   W1  the first 20 of the 40 frames of 3000 x 2000 16-bit RGB TIFF (20, so that the linear
#       fit is one: it needs 15 samples)
#   W2  20 frames of 4096 x 4096 16-bit grey FITS
# Siril stacks its own FITS sequence of the same frames (converted once, not timed). The two
# programs run in turn RUNS times (default 3); medians of wall time and peak memory
# (/usr/bin/time -v), on every processor and under taskset -c 0,1 (CPUS).
#
# Then what each stack is worth (QUALITY=0 leaves it out): bench/rejection_figures writes 20
# frames of 1024 x 1024 16-bit FITS of a still sky of 1000 ADU with noise of 8 ADU, cosmic
# rays in one frame each (15 to 500 sigma) and a satellite trail; each case is stacked once by
# both programs (framestack's `--linear` float FITS, Siril's 32-bit result) and scored against
# the truth: RMS error, worth in frames ((8 / RMS)^2; the plain mean of the frames without
# hits is worth 20) and hit pixels left more than 4 sigma of the mean off the sky.
#
# Siril is for measuring only: when siril-cli is missing, the script installs Debian's siril
# package (apt-get, as root) or stops.
#
# Usage: bench/rejection_siril.sh [BUILD_DIR]
#   BENCH_DIR (default /tmp/framestack-siril), RUNS, SETS ("W1 W2"), CPUS ("all 0,1"), CASES,
#   QUALITY (default 1)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-siril}"
runs="${RUNS:-3}"
sets="${SETS:-W1 W2}"
cpus="${CPUS:-all 0,1}"
cases="${CASES:-sigma winsorized linear addscale weights}"
quality="${QUALITY:-1}"

if ! command -v siril-cli >/dev/null; then
  if [[ $(id -u) -eq 0 ]] && ! pgrep -x apt-get >/dev/null; then
    apt-get install -y siril >/dev/null
  else
    echo "siril-cli is not installed (Debian package siril; for measuring only)" >&2
    exit 1
  fi
fi
cmake --build "$build" --target framestack-cli make_series rejection_figures -j 4 >/dev/null
cli="$build/src/cli/framestack-cli"

frames_of() {
  local name=$1 count=$2 w=$3 h=$4 format=$5 seed=$6 ext=tif
  [[ $format == fits ]] && ext=fit
  [[ -f $(printf "%s/%s/frame_%03d.%s" "$data" "$name" "$count" "$ext") ]] ||
    "$build/tools/make_series" "$data/$name" "$count" "$w" "$h" "$format" "$seed" >/dev/null
}

source "$root/bench/siril_lib.sh"

declare -A fs_case=(
  [sigma]="sigma-clipping --kappa 3 --passes converge"
  [winsorized]="winsorized-sigma-clipping --kappa 3 --passes converge"
  [linear]="linear-fit-clipping --kappa 3 --passes converge"
  [addscale]="sigma-clipping --kappa 3 --passes converge --scaling additive+scale"
  [weights]="sigma-clipping --kappa 3 --passes converge --scaling additive+scale --weights noise"
)
declare -A siril_case=(
  [sigma]="rej s 3 3 -nonorm"
  [winsorized]="rej w 3 3 -nonorm"
  [linear]="rej l 3 3 -nonorm"
  [addscale]="rej s 3 3 -norm=addscale"
  [weights]="rej s 3 3 -norm=addscale -weighted"
)


compare() {
  local set=$1 name=$2 c=$3
  shift 3
  local out="$data/out" script="$data/$name.rej.$c.ssf"
  mkdir -p "$out"
  printf 'requires 1.0.0\nstack fr %s -out=%s/siril_rej_%s\n' "${siril_case[$c]}" "$out" "$c" >"$script"
  local fw=() fp=() sw=() sp=() pin=()
  [[ $set == all ]] || pin=(taskset -c "$set")
  read -r -a args <<<"${fs_case[$c]}"
  cat "$@" >/dev/null
  for ((k = 0; k < runs; ++k)); do
    measure "${pin[@]}" "$cli" "${args[@]}" --quiet -o "$out" "$@"
    fw+=("$WALL") fp+=("$PEAK")
    rm -f "$out/siril_rej_$c.fit"
    measure "${pin[@]}" siril-cli -d "$data/$name.siril" -s "$script"
    sw+=("$WALL") sp+=("$PEAK")
    # siril-cli ends with status 0 even when its stack failed.
    [[ -f "$out/siril_rej_$c.fit" ]] || { echo "Siril did not stack $name ($c)" >&2; exit 1; }
  done
  local a b p q
  a=$(median "${fw[@]}") b=$(median "${sw[@]}") p=$(median "${fp[@]}") q=$(median "${sp[@]}")
  printf "%-4s %-5s %-20s %8.2f %8.2f %7sx %8.0f %8.0f %7s\n" "$name" "$set" "$c" "$a" "$b" \
    "$(ratio "$b" "$a")" "$((p / 1024))" "$((q / 1024))" "$(ratio "$q" "$p")"
}

declare -A series
for s in $sets; do
  case $s in
    W1) frames_of W1 40 3000 2000 tif 7 && series[W1]="$(printf "$data/W1/frame_%03d.tif " $(seq 1 20))" ;;
    W2) frames_of W2 20 4096 4096 fits 9 && series[W2]="$(echo "$data"/W2/frame_*.fit)" ;;
  esac
  # shellcheck disable=SC2086
  siril_sequence "R$s" ${series[$s]}
done

echo "Tunable rejection against Siril $(siril-cli --version 2>/dev/null | head -1 | awk '{print $NF}'):" \
  "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), medians of $runs runs"
printf "%-4s %-5s %-20s %8s %8s %8s %8s %8s %7s\n" series cpus option "fs s" "Siril s" "speed-up" \
  "fs MiB" "Siril MiB" "memory"
for set in $cpus; do
  for s in $sets; do
    read -r -a frames <<<"${series[$s]}"
    for c in $cases; do
      compare "$set" "R$s" "$c" "${frames[@]}"
    done
  done
done

((quality)) || exit 0
# What each stack is worth against the truth.
rq="$data/RQ"
[[ -f "$rq/frame_020.fit" ]] || "$build/bench/rejection_figures" write "$rq" 1024 20 >/dev/null
siril_sequence RQ "$rq"/frame_*.fit
scored=()
for c in $cases; do
  read -r -a args <<<"${fs_case[$c]}"
  "$cli" "${args[@]}" --quiet -o "$data/out" --linear "$data/out/framestack_$c.fits" "$rq"/frame_*.fit
  printf 'requires 1.0.0\nstack fr %s -out=%s/siril_%s\n' "${siril_case[$c]}" "$data/out" "$c" >"$data/RQ.$c.ssf"
  rm -f "$data/out/siril_$c.fit"
  siril-cli -d "$data/RQ.siril" -s "$data/RQ.$c.ssf" >/dev/null 2>&1
  [[ -f "$data/out/siril_$c.fit" ]] || { echo "Siril did not stack RQ ($c)" >&2; exit 1; }
  scored+=("$data/out/framestack_$c.fits" "$data/out/siril_$c.fit")
done
echo
echo "What each stack is worth (20 frames of 1024 x 1024 with cosmic rays and a trail, one run):"
"$build/bench/rejection_figures" measure --width 1024 --frames 20 "${scored[@]}"
