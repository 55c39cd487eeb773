#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for a bounded time.
# Usage: tests/fuzz/run_fuzzers.sh [SECONDS] [TARGET...]
#   SECONDS  time for each target (default 60)
#   TARGET   run only these targets (default: all)
# Environment: FUZZ_BUILD_DIR (default build-fuzz in the checkout), FUZZ_JOBS (build jobs, 6),
#   FUZZ_PARALLEL (targets run at the same time, 1).
# Exits non-zero when a target finds a crash, a leak, a timeout or an out-of-memory; the input
# that shows it is kept in $FUZZ_BUILD_DIR/findings/<target>/.
# Needs clang and libclang-rt-14-dev (Debian 12) besides the packages of scripts/setup.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-6}

if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "run_fuzzers.sh: SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

# Largest input of each target: a little above the largest seed, enough for headers that
# point far into their file.
declare -A max_len=(
  [fuzz_tiff]=16384 [fuzz_bif]=8192 [fuzz_bif_data]=4096 [fuzz_fits]=16384
  [fuzz_png]=16384 [fuzz_bmp]=16384 [fuzz_jpeg]=16384 [fuzz_keywords]=512
  [fuzz_stack]=16384 [fuzz_fits_gz]=16384 [fuzz_runs]=16384
)
all=(fuzz_tiff fuzz_bif fuzz_bif_data fuzz_fits fuzz_fits_gz fuzz_png fuzz_bmp fuzz_jpeg fuzz_keywords
  fuzz_stack fuzz_runs)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ -n ${max_len[$t]:-} ]] || { echo "run_fuzzers.sh: unknown target $t" >&2; exit 2; }
done

if ! command -v "${CXX:-clang++}" >/dev/null; then
  echo "run_fuzzers.sh: ${CXX:-clang++} not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root/tests/fuzz" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$jobs" -- "${targets[@]}"

# The targets write their frames under TMPDIR; one folder for this run, removed afterwards.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/framestack-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# One target: 0 when it ran its time clean.
run_target() {
  local t=$1
  local corpus="$build/corpus/$t"  # grows from run to run; the committed seeds stay as they are
  local findings="$build/findings/$t"
  local log="$build/$t.log"
  mkdir -p "$corpus" "$findings"
  local status=0
  # A single allocation above 512 MB is a finding: no input of these sizes needs one.
  TMPDIR="$scratch" \
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len="${max_len[$t]}" -artifact_prefix="$findings/" -print_final_stats=1 \
    "$corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  echo "$status" >"$build/$t.status"
}

# FUZZ_PARALLEL targets at a time (default 1).
parallel=${FUZZ_PARALLEL:-1}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "== $t: ${seconds} s"
  rm -f "$build/$t.status"
  run_target "$t" &
done
wait
failed=()
for t in "${targets[@]}"; do
  if [[ $(cat "$build/$t.status" 2>/dev/null) == 0 ]]; then
    echo "ok $t: $(grep -E '^stat::number_of_executed_units' "$build/$t.log" | tail -1)"
  else
    failed+=("$t")
    echo "!! $t failed; the last lines of $build/$t.log:" >&2
    tail -40 "$build/$t.log" >&2
    ls -1 "$build/findings/$t" >&2 || true
  fi
done

if ((${#failed[@]})); then
  echo "run_fuzzers.sh: findings in ${failed[*]}" >&2
  exit 1
fi
echo "run_fuzzers.sh: every target ran ${seconds} s clean"
