#!/usr/bin/env bash
# framestack's physical path (--values physical, float32) against Siril (siril-cli), which
# stacks in float32 too, each case against Siril's stack of the same frames with the same
# rejection, whole process against whole process:
#   average          rej n -nonorm                   mean, no rejection
#   median           median -nonorm
#   sigma 1:1        rej s 1 1 -nonorm               the documented Sigma Clipping
#   sigma-median 1:1 rej m 1 1 -nonorm               rejected samples become the median
#   sigma 3:3        rej s 3 3 -nonorm               --kappa 3 --passes converge (Siril's
#   winsorized 3:3   rej w 3 3 -nonorm                clippings iterate until nothing more
#   linear fit 3:3   rej l 3 3 -nonorm                is rejected)
#   sigma 3:3 scaled rej s 3 3 -norm=addscale        --scaling additive+scale
#   average weighted rej n -nonorm -weighted         --weights noise
# framestack writes its toned TIFF and, with LINEAR=1 (the default), the linear float FITS
# that Siril's result is the counterpart of.
# Series, made with tools/make_series (no download), shared with siril_compare.sh:
#   W1  10 frames of 3000 x 2000 16-bit RGB TIFF (and 40 frames for the memory check)
#   W2  20 frames of 4096 x 4096 16-bit grey FITS
# Siril stacks its own FITS sequence of the same frames (converted once, not timed). The two
# programs run in turn, A B A B ..., RUNS times each; the medians of wall time and of peak
# memory (/usr/bin/time -v) are printed with their ratios, on every processor and under
# taskset -c 0,1. The read limit is cat of W1's inputs plus one write of a result of the same
# size (io_floor).
#
# Siril is for measuring only: when siril-cli is missing, the script installs Debian's siril
# package (apt-get, as root) or stops. It is never a build or test dependency.
#
# Usage: bench/physical_compare.sh [BUILD_DIR]     (default: build)
#   BENCH_DIR  where the frames go (default /tmp/framestack-siril; about 4 GB)
#   RUNS       runs of each program per figure (default 3)
#   SETS       which series (default "W1 W2")
#   CASES      which cases, by their names in the table below (default: all, e.g.
#              "average median sigma-1:1 sigma-median-1:1", the four methods as documented)
#   CPUS       which processor sets (default "all 0,1")
#   LINEAR     1: framestack also writes --linear (default 1)
#   CLI        another framestack-cli to time (default BUILD_DIR's)
#   SIRIL      0: framestack only (no Siril runs; ratios left out)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-siril}"
runs="${RUNS:-3}"
sets="${SETS:-W1 W2}"
cpus="${CPUS:-all 0,1}"
linear="${LINEAR:-1}"
with_siril="${SIRIL:-1}"

if [[ $with_siril == 1 ]] && ! command -v siril-cli >/dev/null; then
  if [[ $(id -u) -eq 0 ]] && ! pgrep -x apt-get >/dev/null; then
    apt-get install -y siril >/dev/null
  else
    echo "siril-cli is not installed (Debian package siril; for measuring only)" >&2
    exit 1
  fi
fi

[[ -f "$build/CMakeCache.txt" ]] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAMESTACK_GUI=OFF >/dev/null
cmake --build "$build" --target framestack-cli make_series io_floor -j 4 >/dev/null
cli="${CLI:-$build/src/cli/framestack-cli}"

# The cases: name | framestack's operation and options | Siril's stack arguments
cases_table=(
  "average|average|rej n -nonorm"
  "median|median|median -nonorm"
  "sigma-1:1|sigma-clipping|rej s 1 1 -nonorm"
  "sigma-median-1:1|sigma-median-clipping|rej m 1 1 -nonorm"
  "sigma-3:3|sigma-clipping --kappa 3 --passes converge|rej s 3 3 -nonorm"
  "winsorized-3:3|winsorized-sigma-clipping --kappa 3 --passes converge|rej w 3 3 -nonorm"
  "linear-fit-3:3|linear-fit-clipping --kappa 3 --passes converge|rej l 3 3 -nonorm"
  "sigma-3:3-addscale|sigma-clipping --kappa 3 --passes converge --scaling additive+scale|rej s 3 3 -norm=addscale"
  "average-noise-weights|average --weights noise|rej n -nonorm -weighted"
)
wanted="${CASES:-}"

# frames_of NAME COUNT WIDTH HEIGHT FORMAT SEED: makes the series once under $data/NAME
frames_of() {
  local name=$1 count=$2 w=$3 h=$4 format=$5 seed=$6 ext=tif
  [[ $format == fits ]] && ext=fit
  [[ -f $(printf "%s/%s/frame_%03d.%s" "$data" "$name" "$count" "$ext") ]] ||
    "$build/tools/make_series" "$data/$name" "$count" "$w" "$h" "$format" "$seed" >/dev/null
}

source "$root/bench/siril_lib.sh"


# framestack_command OPERATION_AND_OPTIONS FRAMES...: sets FS_COMMAND
framestack_command() {
  local operation=$1
  shift
  read -r -a words <<<"$operation"
  FS_COMMAND=("$cli" "${words[@]}" --values physical --quiet -o "$data/out/physical.tif")
  [[ $linear == 1 ]] && FS_COMMAND+=(--linear "$data/out/physical.fits")
  FS_COMMAND+=("$@")
}

# compare CPUS SERIES CASE FRAMES...: the two programs in turn; prints one row
compare() {
  local set=$1 name=$2 entry=$3
  shift 3
  local label operation stack
  IFS='|' read -r label operation stack <<<"$entry"
  local out="$data/out" script="$data/$name.physical.$label.ssf"
  mkdir -p "$out"
  rm -f "$out/physical.fits"
  printf 'requires 1.0.0\nstack fr %s -out=%s/siril_physical\n' "$stack" "$out" >"$script"
  local fw=() fp=() sw=() sp=() pin=()
  [[ $set == all ]] || pin=(taskset -c "$set")
  framestack_command "$operation" "$@"
  cat "$@" >/dev/null
  for ((k = 0; k < runs; ++k)); do
    rm -f "$out/physical.fits"
    measure "${pin[@]}" "${FS_COMMAND[@]}"
    fw+=("$WALL") fp+=("$PEAK")
    if [[ $with_siril == 1 ]]; then
      measure "${pin[@]}" siril-cli -d "$data/$name.siril" -s "$script"
      sw+=("$WALL") sp+=("$PEAK")
    fi
  done
  local a c
  a=$(median "${fw[@]}") c=$(median "${fp[@]}")
  if [[ $with_siril == 1 ]]; then
    local b d
    b=$(median "${sw[@]}") d=$(median "${sp[@]}")
    printf "%-4s %-5s %-22s %8.2f %8.2f %7sx %8.0f %8.0f %7s\n" "$name" "$set" "$label" "$a" "$b" \
      "$(ratio "$b" "$a")" "$((c / 1024))" "$((d / 1024))" "$(ratio "$d" "$c")"
  else
    printf "%-4s %-5s %-22s %8.2f %8s %8s %8.0f\n" "$name" "$set" "$label" "$a" - - "$((c / 1024))"
  fi
}

frames_of W1 40 3000 2000 tif 7
declare -A series
for s in $sets; do
  case $s in
    W1) series[W1]="$(printf "$data/W1/frame_%03d.tif " $(seq 1 10))" ;;
    W2) frames_of W2 20 4096 4096 fits 9 && series[W2]="$(echo "$data"/W2/frame_*.fit)" ;;
    *) echo "unknown series $s (W1, W2)" >&2; exit 2 ;;
  esac
  # shellcheck disable=SC2086
  [[ $with_siril == 1 ]] && siril_sequence "$s" ${series[$s]}
done

version="-"
[[ $with_siril == 1 ]] && version="$(siril-cli --version 2>/dev/null | head -1 | awk '{print $NF}')"
echo "framestack --values physical against Siril $version: $(nproc) processors," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), medians of $runs runs, linear FITS $linear"
printf "%-4s %-5s %-22s %8s %8s %8s %8s %8s %7s\n" series cpus case "fs s" "Siril s" "speed-up" \
  "fs MiB" "Siril MiB" "memory"
for set in $cpus; do
  for s in $sets; do
    read -r -a frames <<<"${series[$s]}"
    for entry in "${cases_table[@]}"; do
      label="${entry%%|*}"
      if [[ -n $wanted && " $wanted " != *" $label "* ]]; then
        continue
      fi
      compare "$set" "$s" "$entry" "${frames[@]}"
    done
  done
done

if [[ " $sets " == *" W1 "* ]]; then
  read -r -a frames10 <<<"${series[W1]}"
  floors=() walls=()
  cat "${frames10[@]}" >/dev/null
  framestack_command average "${frames10[@]}"
  for ((k = 0; k < runs; ++k)); do
    measure "$build/bench/io_floor" "$data/out/floor.tif" 3000 2000 "${frames10[@]}"
    floors+=("$WALL")
    measure "${FS_COMMAND[@]}"
    walls+=("$WALL")
  done
  floor=$(median "${floors[@]}") wall=$(median "${walls[@]}")
  echo
  echo "W1 physical Average against the read limit (cat of the inputs + one write):" \
    "$wall s / $floor s = $(ratio "$wall" "$floor")x"
  for operation in average sigma-clipping "sigma-clipping --kappa 3 --passes converge"; do
    framestack_command "$operation" "${frames10[@]}"
    measure "${FS_COMMAND[@]}"
    p10=$PEAK
    framestack_command "$operation" "$data"/W1/frame_0*.tif
    measure "${FS_COMMAND[@]}"
    echo "W1 $operation peak memory, 40 frames against 10: $((PEAK / 1024)) / $((p10 / 1024)) MiB" \
      "= $(ratio "$PEAK" "$p10")x"
  done
fi
