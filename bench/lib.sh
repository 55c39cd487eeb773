# Shared by the benchmark scripts: timing and peak memory of one command with /usr/bin/time.

# Runs a command under /usr/bin/time -v; sets SECONDS_TAKEN, PEAK_KB and STATUS (its exit
# status; what it printed on stderr is shown when it failed).
measure() {
  local log
  log="$(mktemp)"
  STATUS=0
  /usr/bin/time -v "$@" 2>"$log" >/dev/null || STATUS=$?
  SECONDS_TAKEN="$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; print s }' "$log")"
  PEAK_KB="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")"
  if ((STATUS != 0)); then cat "$log" >&2; fi
  rm -f "$log"
}

# As measure, but a failed command ends the benchmark.
measure_or_exit() {
  measure "$@"
  if ((STATUS != 0)); then exit 1; fi
}

# Best of three wall times (the page cache is warm after the first); the largest peak.
best_of_three() {
  local best="" peak=0
  for _ in 1 2 3; do
    measure_or_exit "$@"
    if [[ -z "$best" ]] || awk "BEGIN {exit !($SECONDS_TAKEN < $best)}"; then best=$SECONDS_TAKEN; fi
    ((PEAK_KB > peak)) && peak=$PEAK_KB
  done
  SECONDS_TAKEN=$best
  PEAK_KB=$peak
}

ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
