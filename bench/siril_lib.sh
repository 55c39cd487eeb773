# Shared by the scripts that time framestack side by side with Siril (siril-cli, for
# measuring only). They set data (where the series and Siril's sequences go) before calling.

# siril_sequence NAME FRAME...: Siril's FITS sequence "fr" of those frames in $data/NAME.siril
siril_sequence() {
  local name=$1
  shift
  [[ -f "$data/$name.siril/fr_00001.fit" ]] && return
  rm -rf "$data/$name.siril" "$data/$name.links"
  mkdir -p "$data/$name.siril" "$data/$name.links"
  ln -s "$@" "$data/$name.links/"
  printf 'requires 1.0.0\nconvert fr -out=%s\n' "$data/$name.siril" >"$data/$name.convert.ssf"
  (cd "$data/$name.links" && siril-cli -s "$data/$name.convert.ssf" >/dev/null 2>&1)
  [[ -f "$data/$name.siril/fr_00001.fit" ]] || { echo "Siril could not convert $name" >&2; exit 1; }
}

# measure COMMAND...: sets WALL (s) and PEAK (KiB) of one run
measure() {
  local log
  log="$(mktemp)"
  /usr/bin/time -v "$@" >/dev/null 2>"$log" || { tail -5 "$log" >&2; rm -f "$log"; exit 1; }
  WALL="$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; print s }' "$log")"
  PEAK="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")"
  rm -f "$log"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk "BEGIN {printf \"%.2f\", $1 / $2}"; }
