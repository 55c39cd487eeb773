#!/usr/bin/env bash
# Camera raw decoding per file: framestack's raw reader (bench/raw_decode: the file described,
# and its mosaic unpacked through LibRaw in one decoder child, as a run reads a camera raw frame)
# against LibRaw's own unprocessed_raw tool (Debian package libraw-bin; for measuring only),
# which decodes the same mosaic and writes it as a PGM file next to it. One DNG of WIDTH x
# HEIGHT 16-bit photosites (uncompressed, RGGB), made by `raw_decode write`; on every processor
# and under taskset -c 0:
#   one file: whole process against whole process, best of ROUNDS wall times each;
#   a series: SERIES loads of the file in one framestack process (`raw_decode series`, as a
#   run reads its frames) against SERIES calls of unprocessed_raw, wall time per file, best of
#   ROUNDS / 5 (at least 1) series each.
#
# Usage: bench/raw_decode.sh [BUILD_DIR]
#   BENCH_DIR (default /tmp/framestack-raw), WIDTH (6000), HEIGHT (4000), ROUNDS (5), SERIES (20)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
data="${BENCH_DIR:-/tmp/framestack-raw}"
width="${WIDTH:-6000}"
height="${HEIGHT:-4000}"
rounds="${ROUNDS:-5}"
series="${SERIES:-20}"
command -v unprocessed_raw >/dev/null ||
  { echo "unprocessed_raw is not installed (Debian package libraw-bin; for measuring only)" >&2; exit 1; }
cmake --build "$build" --target raw_decode -j 4 >/dev/null
mkdir -p "$data"
dng="$data/bench_${width}x${height}.dng"
[[ -f $dng ]] || "$build/bench/raw_decode" write "$dng" "$width" "$height"

# The best wall time of n runs of a command, in seconds.
best() {
  local n=$1 b="" t
  shift
  for ((k = 0; k < n; ++k)); do
    /usr/bin/time -f %e -o "$data/time" "$@" >/dev/null 2>&1
    t=$(cat "$data/time")
    if [[ -z $b ]] || awk "BEGIN {exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}
files=()
for ((i = 0; i < series; ++i)); do files+=("$dng"); done
series_rounds=$(((rounds + 4) / 5))

echo "raw decoding of one ${width} x ${height} DNG ($(du -m "$dng" | cut -f1) MB), $(nproc) processors," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-5s %-22s %12s %16s %10s\n" cpus what "framestack s" "unprocessed_raw s" "ratio"
for set in all 0; do
  pin=()
  [[ $set == all ]] || pin=(taskset -c "$set")
  cat "$dng" >/dev/null
  ours=$(best "$rounds" "${pin[@]}" "$build/bench/raw_decode" read "$dng" 1)
  theirs=$(best "$rounds" "${pin[@]}" unprocessed_raw -q "$dng")
  printf "%-5s %-22s %12s %16s %9sx\n" "$set" "one file, best of $rounds" "$ours" "$theirs" \
    "$(awk "BEGIN {printf \"%.2f\", $theirs / $ours}")"
  ours=$(best "$series_rounds" "${pin[@]}" "$build/bench/raw_decode" series "${files[@]}")
  theirs=$(best "$series_rounds" "${pin[@]}" bash -c \
    'for ((i = 0; i < $1; ++i)); do unprocessed_raw -q "$2"; done' _ "$series" "$dng")
  printf "%-5s %-22s %12.3f %16.3f %9sx\n" "$set" "$series files, per file" \
    "$(awk "BEGIN {print $ours / $series}")" "$(awk "BEGIN {print $theirs / $series}")" \
    "$(awk "BEGIN {printf \"%.2f\", $theirs / $ours}")"
done
rm -f "$dng.pgm" "$data/time"
