#!/usr/bin/env bash
# A whole night against Siril (siril-cli): masters of bias, dark and flat frames, the lights
# calibrated (bias, dark, flat) and stacked by a 3:3 sigma clip, whole process against
# whole process, side by side.
#
# Siril 1.0.6 calls its calibration `preprocess` and has no hot-pixel step in it, so neither
# side corrects hot pixels here (the dark takes them away on both).
#
# The night (bench/make_night, in BENCH_DIR, kept): 20 bias, 20 darks of 120 s, 20 flats and
# 50 lights of 120 s, 16-bit FITS of WIDTH x HEIGHT (default 3000 x 2000), the lights dithered
# by up to 8 pixels.
#
# framestack: one run, every master built from its folder on the way and kept in the run's
# cache (`sigma-clipping --bias biases/ --dark darks/ --flat flats/ --kappa 3
# --passes 3`), and the same as four runs (three `master` commands and the combine with the
# master files). With ALIGN=1 the combine also aligns (`--align stars`), once --align takes
# physical values (until then framestack refuses it and the script stops).
# Siril: the same steps in one script, as its users write them: each folder converted into a
# sequence, `stack bias_ rej s 3 3 -nonorm`, `preprocess flat_ -bias=`, `stack pp_flat_ rej s 3 3
# -norm=mul`, `stack dark_ rej s 3 3 -nonorm`, `preprocess light_ -dark= -flat=`, then
# `register pp_light_` and `stack r_pp_light_ rej s 3 3 -nonorm` (with registration), or
# `stack pp_light_ rej s 3 3 -nonorm` (without). The conversions are timed apart: Siril's figures are
# given with and without them.
#
# Each figure: the programs in turn, RUNS times (default 3), medians of wall time and peak
# memory (/usr/bin/time -v), on every processor and under taskset -c 0,1 (CPUS). Temporary
# disk: the size of Siril's process folder after a run, and the largest size of framestack's
# run folder while the one-run command works (sampled).
#
# Siril is for measuring only: when siril-cli is missing, the script installs Debian's siril
# package (apt-get, as root) or stops.
#
# With MOSAIC=RGGB (or another pattern) every frame is a colour camera's mosaic (BAYERPAT in its
# header): framestack calibrates the mosaic and debayers it (RCD, its default) in the same
# command; Siril's lights are calibrated with `-cfa -equalize_cfa -debayer`, as its colour
# camera script does. Its temporary files are then three planes a frame: WIDTH x HEIGHT x 50 x
# 12 bytes for the debayered lights and as much again for the registered ones; check the disk.
#
# Usage: bench/night.sh [BUILD_DIR]
#   BENCH_DIR (default /tmp/framestack-night), WIDTH, HEIGHT, RUNS, CPUS ("all 0,1"), ALIGN,
#   MOSAIC, LIGHTS (default 50)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-night}"
width="${WIDTH:-3000}"
height="${HEIGHT:-2000}"
runs="${RUNS:-3}"
cpus="${CPUS:-all 0,1}"
align="${ALIGN:-0}"
mosaic="${MOSAIC:-}"
count="${LIGHTS:-50}"

if ! command -v siril-cli >/dev/null; then
  if [[ $(id -u) -eq 0 ]] && ! pgrep -x apt-get >/dev/null; then
    apt-get install -y siril >/dev/null
  else
    echo "siril-cli is not installed (Debian package siril; for measuring only)" >&2
    exit 1
  fi
fi
cmake --build "$build" --target framestack-cli make_night -j 4 >/dev/null
cli="$build/src/cli/framestack-cli"
suffix="${mosaic:+-$mosaic}"
((count == 50)) || suffix+="-$count"
night="$data/${width}x${height}$suffix"
bayer=()
[[ -n $mosaic ]] && bayer=(--bayer "$mosaic")

[[ -f "$night/lights/light_$(printf %03d "$count").fit" ]] ||
  "$build/bench/make_night" "${bayer[@]}" "$night" "$width" "$height" 20 20 20 0 "$count" >/dev/null

source "$root/bench/siril_lib.sh"

largest() { printf '%s\n' "$@" | sort -g | tail -1; }

# framestack's run folder goes to TMPDIR: a folder of its own whose size is sampled while the
# one-run command works, for the temporary disk it takes (MiB, the largest sample).
fs_tmp="$data/fs-tmp"
fs_disk=0
sample_disk() {
  local most=0 now
  # du complains of files that go while it counts: a sample is then skipped, not fatal.
  while [[ -f "$fs_tmp.sampling" ]]; do
    now=$( (du -sm "$fs_tmp" 2>/dev/null || true) | cut -f1)
    if [[ -n $now ]] && ((now > most)); then most=$now; fi
    sleep 0.1
  done
  echo "$most" >"$fs_tmp.most"
}

# Siril's scripts: the conversions, then the processing with or without registration.
siril="$data/siril"
mkdir -p "$siril"
for kind in bias dark flat light; do
  folder="$night/${kind}s"
  [[ $kind == bias ]] && folder="$night/biases"
  rm -rf "$siril/$kind"
  mkdir -p "$siril/$kind"
  ln -s "$folder"/*.fit "$siril/$kind/"
done
cat >"$siril/convert.ssf" <<EOF
requires 1.0.0
cd bias
convert bias -out=../process
cd ../dark
convert dark -out=../process
cd ../flat
convert flat -out=../process
cd ../light
convert light -out=../process
EOF
# Siril names a converted sequence after its base name with an underscore (bias_, pp_light_).
process_script() {
  local register=$1
  printf 'requires 1.0.0\ncd process\n'
  printf 'stack bias_ rej s 3 3 -nonorm -out=bias_stacked\n'
  printf 'preprocess flat_ -bias=bias_stacked\n'
  printf 'stack pp_flat_ rej s 3 3 -norm=mul -out=pp_flat_stacked\n'
  printf 'stack dark_ rej s 3 3 -nonorm -out=dark_stacked\n'
  if [[ -n $mosaic ]]; then
    printf 'preprocess light_ -dark=dark_stacked -flat=pp_flat_stacked -cfa -equalize_cfa -debayer\n'
  else
    printf 'preprocess light_ -dark=dark_stacked -flat=pp_flat_stacked\n'
  fi
  if ((register)); then
    printf 'register pp_light_\nstack r_pp_light_ rej s 3 3 -nonorm -out=result\n'
  else
    printf 'stack pp_light_ rej s 3 3 -nonorm -out=result\n'
  fi
}
process_script 1 >"$siril/registered.ssf"
process_script 0 >"$siril/unregistered.ssf"
siril_convert() {
  rm -rf "$siril/process"
  (cd "$siril" && siril-cli -s "$siril/convert.ssf" >/dev/null 2>&1)
}
# siril-cli ends with status 0 even when a command of its script fails: a run counts only when
# it wrote its result.
siril_done() {
  [[ -f "$siril/process/result.fit" ]] || { echo "Siril's script did not write its result" >&2; exit 1; }
}
# Siril's processing leaves pp_ and r_pp_ sequences; each run starts from the conversions.
siril_clean() {
  find "$siril/process" -maxdepth 1 \( -name 'pp_*' -o -name 'r_pp_*' -o -name '*_stacked*' \
    -o -name 'result*' \) -exec rm -rf {} + 2>/dev/null || true
}

out="$data/out"
mkdir -p "$out"
masters="$data/masters"
mkdir -p "$masters"
lights=("$night"/lights/*.fit)
fs_align=()
((align)) && fs_align=(--align stars)
fs_one=(sigma-clipping --quiet -o "$out" --bias "$night/biases" --dark "$night/darks"
  --flat "$night/flats" --kappa 3 --passes 3 "${fs_align[@]}" "${lights[@]}")
# The four runs in one shell, which taskset pins as a whole.
fs_steps() {
  local a=()
  ((ALIGN)) && a=(--align stars)
  "$cli" master bias --quiet -o "$masters/bias.fits" "$night"/biases/*.fit &&
    "$cli" master flat --quiet -o "$masters/flat.fits" --bias "$masters/bias.fits" "$night"/flats/*.fit &&
    "$cli" master dark --quiet -o "$masters/dark.fits" "$night"/darks/*.fit &&
    "$cli" sigma-clipping --quiet -o "$out" --dark "$masters/dark.fits" --flat "$masters/flat.fits" \
      --kappa 3 --passes 3 "${a[@]}" "$night"/lights/*.fit
}
export -f fs_steps
export ALIGN="$align"
export cli masters night out

echo "A night of 20 bias, 20 darks, 20 flats and $count lights of $width x $height (16-bit FITS${mosaic:+, $mosaic mosaic}):" \
  "framestack against Siril $(siril-cli --version 2>/dev/null | head -1 | awk '{print $NF}')," \
  "$(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), medians of $runs runs"
printf "%-5s %-34s %9s %9s %9s %9s\n" cpus "job" "s" "MiB" "Siril/fs s" "Siril/fs MiB"
siril_convert
disk=$(du -sm "$siril/process" | cut -f1)
for set in $cpus; do
  pin=()
  [[ $set == all ]] || pin=(taskset -c "$set")
  one_w=() one_p=() steps_w=() steps_p=() conv_w=() conv_p=() reg_w=() reg_p=() unreg_w=() unreg_p=()
  cat "${lights[@]}" "$night"/biases/*.fit "$night"/darks/*.fit "$night"/flats/*.fit >/dev/null
  for ((k = 0; k < runs; ++k)); do
    rm -rf "$fs_tmp" && mkdir -p "$fs_tmp" && touch "$fs_tmp.sampling"
    sample_disk &
    measure "${pin[@]}" env TMPDIR="$fs_tmp" "$cli" "${fs_one[@]}"
    rm -f "$fs_tmp.sampling"
    wait
    one_w+=("$WALL") one_p+=("$PEAK")
    sampled=$(cat "$fs_tmp.most" 2>/dev/null || echo 0)
    if ((sampled > fs_disk)); then fs_disk=$sampled; fi
    measure "${pin[@]}" bash -c fs_steps
    steps_w+=("$WALL") steps_p+=("$PEAK")
    rm -rf "$siril/process"
    measure "${pin[@]}" bash -c "cd '$siril' && siril-cli -s '$siril/convert.ssf'"
    conv_w+=("$WALL") conv_p+=("$PEAK")
    measure "${pin[@]}" siril-cli -d "$siril" -s "$siril/unregistered.ssf"
    unreg_w+=("$WALL") unreg_p+=("$PEAK")
    siril_done
    tmp=$(du -sm "$siril/process" | cut -f1)
    ((tmp > disk)) && disk=$tmp
    siril_clean
    measure "${pin[@]}" siril-cli -d "$siril" -s "$siril/registered.ssf"
    reg_w+=("$WALL") reg_p+=("$PEAK")
    siril_done
    tmp=$(du -sm "$siril/process" | cut -f1)
    ((tmp > disk)) && disk=$tmp
    siril_clean
  done
  one=$(median "${one_w[@]}") onep=$(largest "${one_p[@]}")
  steps=$(median "${steps_w[@]}") stepsp=$(largest "${steps_p[@]}")
  conv=$(median "${conv_w[@]}") convp=$(largest "${conv_p[@]}")
  unreg=$(median "${unreg_w[@]}") unregp=$(largest "${unreg_p[@]}")
  reg=$(median "${reg_w[@]}") regp=$(largest "${reg_p[@]}")
  sirilU=$(awk "BEGIN {print $unreg + $conv}") sirilR=$(awk "BEGIN {print $reg + $conv}")
  row() { printf "%-5s %-34s %9.2f %9.0f %9s %9s\n" "$set" "$1" "$2" "$(($3 / 1024))" "${4:-}" "${5:-}"; }
  row "framestack, one run" "$one" "$onep"
  row "framestack, master x3 + combine" "$steps" "$stepsp"
  row "Siril convert" "$conv" "$convp"
  row "Siril process, no register" "$unreg" "$unregp" "$(ratio "$unreg" "$one")" "$(ratio "$unregp" "$onep")"
  row "Siril convert + process, no reg." "$sirilU" "$unregp" "$(ratio "$sirilU" "$one")" "$(ratio "$unregp" "$onep")"
  row "Siril process with register" "$reg" "$regp" "$(ratio "$reg" "$one")" "$(ratio "$regp" "$onep")"
  row "Siril convert + process + register" "$sirilR" "$regp" "$(ratio "$sirilR" "$one")" "$(ratio "$regp" "$onep")"
done
echo "Temporary disk: Siril's process folder up to $disk MiB; framestack's run folder up to" \
  "$fs_disk MiB (sampled every 0.1 s)"
rm -rf "$fs_tmp" "$fs_tmp.most"
((align)) || echo "framestack ran without --align (ALIGN=1 adds it); Siril's rows without register are the like-for-like ones"
