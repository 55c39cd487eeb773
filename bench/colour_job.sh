#!/usr/bin/env bash
# The colour camera job, framestack against Siril (siril-cli, for measuring only), whole process
# against whole process: FRAMES mosaic FITS frames of 6000 x 4000 16-bit (BAYERPAT RGGB; a
# coloured sky through a vignetting flat over an uneven bias, with noise) calibrated by a master
# bias and a master flat, debayered and averaged without rejection or normalisation:
#   framestack  average --bias BIAS --flat FLAT FRAMES   (debayering: rcd, the default)
#   Siril       preprocess fr -bias= -flat= -cfa -debayer; stack pp_fr rej n -nonorm
# Siril works on its own FITS sequence of the same frames (converted once, not timed). The two
# programs run in turn, RUNS times each; medians of wall time and peak memory
# (/usr/bin/time -v) and their ratios, on every processor and under taskset -c 0,1.
# The frames are made with numpy and astropy (python3-astropy; measuring only).
#
# Usage: bench/colour_job.sh [BUILD_DIR]     (default: build)
#   BENCH_DIR  where the frames go (default /tmp/framestack-colour; about 1.2 GB for 12
#              frames, and the two programs' temporary files while they run: framestack's
#              about 400 MB a frame, Siril's more)
#   FRAMES     how many frames (default 12)
#   RUNS       runs of each program per figure (default 3)
#   CPUS       which processor sets (default "all 0,1")
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-colour}"
count="${FRAMES:-12}"
runs="${RUNS:-3}"
cpus="${CPUS:-all 0,1}"
command -v siril-cli >/dev/null || { echo "siril-cli is not installed (Debian package siril; for measuring only)" >&2; exit 1; }
cli="$build/src/cli/framestack-cli"

mkdir -p "$data/frames" "$data/out"
if [[ ! -f "$data/frames/fr_$(printf %03d "$count").fit" ]]; then
  /usr/bin/python3 - "$data" "$count" <<'EOF'
import sys
import numpy as np
from astropy.io import fits
data, count = sys.argv[1], int(sys.argv[2])
w, h = 6000, 4000
y, x = np.mgrid[0:h, 0:w].astype(np.float32)
r2 = ((x - w / 2) ** 2 + (y - h / 2) ** 2) / (w / 2) ** 2
flat = (1.0 - 0.35 * r2).astype(np.float32)
bias = (800 + 20 * (x / w) + 10 * (y / h)).astype(np.float32)
colour = np.empty((h, w), np.float32)  # the sky's colour at each photosite of an RGGB mosaic
colour[0::2, 0::2], colour[0::2, 1::2], colour[1::2, 0::2], colour[1::2, 1::2] = 3000, 4000, 4000, 2500
card = [("BAYERPAT", "RGGB"), ("ROWORDER", "TOP-DOWN")]
def write(path, values, kind):
    header = fits.Header(card + [("IMAGETYP", kind), ("EXPTIME", 60.0)])
    fits.PrimaryHDU(np.clip(values, 0, 65535).round().astype(np.uint16), header).writeto(path, overwrite=True)
write(f"{data}/bias.fit", bias, "Bias Frame")
write(f"{data}/flat.fit", 30000 * flat, "Flat Field")
rng = np.random.default_rng(5)
for i in range(1, count + 1):
    light = colour * flat * (1 + 0.01 * i) + bias + rng.normal(0, 30, (h, w)).astype(np.float32)
    write(f"{data}/frames/fr_{i:03d}.fit", light, "Light Frame")
EOF
fi
frames=("$data"/frames/fr_*.fit)

if [[ ! -f "$data/siril/fr_00001.fit" ]]; then
  rm -rf "$data/siril" && mkdir -p "$data/siril"
  printf 'requires 1.0.0\nconvert fr -out=%s\n' "$data/siril" >"$data/convert.ssf"
  (cd "$data/frames" && siril-cli -s "$data/convert.ssf" >/dev/null 2>&1)
  [[ -f "$data/siril/fr_00001.fit" ]] || { echo "Siril could not convert the frames" >&2; exit 1; }
fi
printf 'requires 1.0.0\npreprocess fr -bias=%s -flat=%s -cfa -debayer\nstack pp_fr rej n -nonorm -out=%s\n' \
  "$data/bias.fit" "$data/flat.fit" "$data/out/siril_result" >"$data/job.ssf"

source "$root/bench/siril_lib.sh"


echo "colour job, $count frames of 6000 x 4000: framestack against Siril" \
  "$(siril-cli --version 2>/dev/null | head -1 | awk '{print $NF}'), $(nproc) processors," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), medians of $runs runs"
printf "%-5s %8s %8s %8s %8s %9s %7s\n" cpus "fs s" "Siril s" speed-up "fs MiB" "Siril MiB" memory
for set in $cpus; do
  fw=() fp=() sw=() sp=() pin=()
  [[ $set == all ]] || pin=(taskset -c "$set")
  cat "${frames[@]}" "$data"/siril/fr_*.fit >/dev/null
  for ((k = 0; k < runs; ++k)); do
    measure "${pin[@]}" "$cli" average --quiet -o "$data/out" --linear "$data/out/fs_linear.fits" \
      --bias "$data/bias.fit" --flat "$data/flat.fit" "${frames[@]}"
    fw+=("$WALL") fp+=("$PEAK")
    measure "${pin[@]}" siril-cli -d "$data/siril" -s "$data/job.ssf"
    sw+=("$WALL") sp+=("$PEAK")
  done
  a=$(median "${fw[@]}") b=$(median "${sw[@]}") c=$(median "${fp[@]}") d=$(median "${sp[@]}")
  printf "%-5s %8.2f %8.2f %7sx %8.0f %9.0f %6sx\n" "$set" "$a" "$b" "$(ratio "$b" "$a")" \
    "$((c / 1024))" "$((d / 1024))" "$(ratio "$d" "$c")"
done
