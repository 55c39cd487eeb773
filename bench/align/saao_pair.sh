#!/usr/bin/env bash
# The real SAAO 1.0 m CCD frame of Debian's python3-ccdproc test data (536 x 520, a sparse
# field) and a copy shifted by (3.4, -2.7) px with fresh noise: `framestack-cli align` must
# align the copy within 0.05 px. Measuring only: python3-ccdproc (for the frame),
# python3-astropy and numpy.
#
# Usage: bench/align/saao_pair.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
cli="${CLI:-$build/src/cli/framestack-cli}"
frame="$(dpkg -L python3-ccdproc 2>/dev/null | grep '/a8280271.fits$' || true)"
[[ -n "$frame" ]] || { echo "python3-ccdproc is not installed (apt-get install python3-ccdproc)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dx=3.4 dy=-2.7  # in FITS rows (bottom first): the loaded frame moves by (dx, -dy)
/usr/bin/python3 "$here/saao_pair.py" "$frame" "$work" $dx $dy
"$cli" measure "$work/reference.fits" "$work/shifted.fits"
"$cli" align --quiet --verbose --format fits -o "$work/out" --transforms "$work/t.json" \
  "$work/reference.fits" "$work/shifted.fits"
/usr/bin/python3 - "$work/t.json" $dx "$(echo "0 - ($dy)" | bc -l)" <<'PY'
import json, sys
entry = json.load(open(sys.argv[1]))[1]
dx, dy = float(sys.argv[2]), float(sys.argv[3])
if not entry["aligned"]:
    print("not aligned:", entry["reason"]); sys.exit(1)
(a, b, tx), (c, d, ty) = entry["matrix"]
# The copy's content moved by (dx, dy): reference position p is at p + (dx, dy) in the copy.
worst = 0.0
for x in (0, 267, 535):
    for y in (0, 259, 519):
        ex = a * x + b * y + tx - (x + dx)
        ey = c * x + d * y + ty - (y + dy)
        worst = max(worst, (ex * ex + ey * ey) ** 0.5)
print(f"matched {entry['matched']} of {entry['stars']} stars, rms {entry['rms']:.3f} px, "
      f"largest error over the frame {worst:.3f} px")
sys.exit(0 if worst <= 0.05 else 1)
PY
