#!/usr/bin/env bash
# framestack against Siril (siril-cli), each method against Siril's closest same method with
# no normalisation, whole process against whole process:
#   Average               stack SEQ rej n -nonorm        (mean, no rejection)
#   Median                stack SEQ median -nonorm
#   Sigma Clipping        stack SEQ rej s 1 1 -nonorm    (mean after sigma clipping, 1 sigma)
#   Sigma Median Clipping stack SEQ rej m 1 1 -nonorm    (rejected samples become the median)
# Series, made with tools/make_series (no download):
#   W1  10 frames of 3000 x 2000 16-bit RGB TIFF (and 40 frames for the memory check)
#   W2  20 frames of 4096 x 4096 16-bit grey FITS
#   W3 100 frames of 1500 x 1000 16-bit RGB TIFF
# Siril stacks its own FITS sequence of the same frames (converted once, not timed). The two
# programs run in turn, A B A B ..., RUNS times each; the medians of wall time and of peak
# memory (/usr/bin/time -v) are printed with their ratios, once on every processor and once
# under taskset -c 0,1. The read limit is cat of W1's inputs plus one write of a result of
# the same size (io_floor).
#
# Siril is for measuring only: when siril-cli is missing, the script installs Debian's siril
# package (apt-get, as root) or stops. It is never a build or test dependency.
#
# Usage: bench/siril_compare.sh [BUILD_DIR]     (default: build)
#   BENCH_DIR  where the frames go (default /tmp/framestack-siril; about 4 GB)
#   RUNS       runs of each program per figure (default 5)
#   SETS       which series (default "W1 W2 W3")
#   VALUES     framestack's --values (default: documented; physical for the float32 path)
#   CPUS       which processor sets (default "all 0,1")
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-siril}"
runs="${RUNS:-5}"
sets="${SETS:-W1 W2 W3}"
values="${VALUES:-documented}"
cpus="${CPUS:-all 0,1}"

if ! command -v siril-cli >/dev/null; then
  if [[ $(id -u) -eq 0 ]] && ! pgrep -x apt-get >/dev/null; then
    apt-get install -y siril >/dev/null
  else
    echo "siril-cli is not installed (Debian package siril; for measuring only)" >&2
    exit 1
  fi
fi

[[ -f "$build/CMakeCache.txt" ]] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAMESTACK_GUI=OFF >/dev/null
cmake --build "$build" --target framestack-cli make_series io_floor -j 6 >/dev/null
cli="$build/src/cli/framestack-cli"

# frames_of NAME COUNT WIDTH HEIGHT FORMAT SEED: makes the series once under $data/NAME
frames_of() {
  local name=$1 count=$2 w=$3 h=$4 format=$5 seed=$6 ext=tif
  [[ $format == fits ]] && ext=fit
  [[ -f $(printf "%s/%s/frame_%03d.%s" "$data" "$name" "$count" "$ext") ]] ||
    "$build/tools/make_series" "$data/$name" "$count" "$w" "$h" "$format" "$seed" >/dev/null
}

source "$root/bench/siril_lib.sh"

declare -A siril_stack=(
  [average]="rej n -nonorm"
  [median]="median -nonorm"
  [sigma-clipping]="rej s 1 1 -nonorm"
  [sigma-median-clipping]="rej m 1 1 -nonorm"
)


# compare CPUS SERIES METHOD FRAMES...: the two programs in turn; prints one row
compare() {
  local set=$1 name=$2 method=$3
  shift 3
  local out="$data/out" script="$data/$name.$method.ssf"
  mkdir -p "$out"
  printf 'requires 1.0.0\nstack fr %s -out=%s/siril_%s\n' "${siril_stack[$method]}" "$out" "$method" >"$script"
  local fw=() fp=() sw=() sp=() pin=()
  [[ $set == all ]] || pin=(taskset -c "$set")
  cat "$@" >/dev/null
  for ((k = 0; k < runs; ++k)); do
    measure "${pin[@]}" "$cli" "$method" --values "$values" --quiet -o "$out" "$@"
    fw+=("$WALL") fp+=("$PEAK")
    measure "${pin[@]}" siril-cli -d "$data/$name.siril" -s "$script"
    sw+=("$WALL") sp+=("$PEAK")
  done
  local a b c d
  a=$(median "${fw[@]}") b=$(median "${sw[@]}") c=$(median "${fp[@]}") d=$(median "${sp[@]}")
  printf "%-4s %-5s %-22s %8.2f %8.2f %7sx %8.0f %8.0f %7s\n" "$name" "$set" "$method" "$a" "$b" \
    "$(ratio "$b" "$a")" "$((c / 1024))" "$((d / 1024))" "$(ratio "$d" "$c")"
}

frames_of W1 40 3000 2000 tif 7
declare -A series
for s in $sets; do
  case $s in
    W1) series[W1]="$(printf "$data/W1/frame_%03d.tif " $(seq 1 10))" ;;
    W2) frames_of W2 20 4096 4096 fits 9 && series[W2]="$(echo "$data"/W2/frame_*.fit)" ;;
    W3) frames_of W3 100 1500 1000 tif 11 && series[W3]="$(echo "$data"/W3/frame_*.tif)" ;;
  esac
  # shellcheck disable=SC2086
  siril_sequence "$s" ${series[$s]}
done

echo "framestack against Siril $(siril-cli --version 2>/dev/null | head -1 | awk '{print $NF}'):" \
  "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), medians of $runs runs"
printf "%-4s %-5s %-22s %8s %8s %8s %8s %8s %7s\n" series cpus method "fs s" "Siril s" "speed-up" \
  "fs MiB" "Siril MiB" "memory"
for set in $cpus; do
  for s in $sets; do
    read -r -a frames <<<"${series[$s]}"
    for method in average median sigma-clipping sigma-median-clipping; do
      compare "$set" "$s" "$method" "${frames[@]}"
    done
  done
done

if [[ " $sets " == *" W1 "* ]]; then
  read -r -a frames10 <<<"${series[W1]}"
  floors=() walls=()
  cat "${frames10[@]}" >/dev/null
  for ((k = 0; k < runs; ++k)); do
    measure "$build/bench/io_floor" "$data/out/floor.tif" 3000 2000 "${frames10[@]}"
    floors+=("$WALL")
    measure "$cli" average --values "$values" --quiet -o "$data/out" "${frames10[@]}"
    walls+=("$WALL")
  done
  floor=$(median "${floors[@]}") wall=$(median "${walls[@]}")
  echo
  echo "W1 Average against the read limit (cat of the inputs + one write): $wall s / $floor s" \
    "= $(ratio "$wall" "$floor")x"
  peaks10=() peaks40=()
  for method in average sigma-clipping; do
    measure "$cli" "$method" --values "$values" --quiet -o "$data/out" "${frames10[@]}"
    p10=$PEAK
    measure "$cli" "$method" --values "$values" --quiet -o "$data/out" "$data"/W1/frame_0*.tif
    echo "W1 $method peak memory, 40 frames against 10: $((PEAK / 1024)) / $((p10 / 1024)) MiB" \
      "= $(ratio "$PEAK" "$p10")x"
  done
fi
