#!/usr/bin/env bash
# The demo: makes a sample series of a dozen synthetic frames (sky gradient, stars, noise,
# hot pixels, cosmic-ray hits in random frames, one satellite trail) and combines it with all
# four methods, then flattens the background of every frame with Normalise. Compare the
# previews: the trail, the hot pixels and the cosmic rays show in Average and are gone in
# the clipping methods.
#
# Usage: tools/demo.sh [BUILD_DIR]    (default: build; built here when missing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cli="$build/src/cli/framestack-cli"
make_series="$build/tools/make_series"
preview="$build/tools/frame_preview"
if [[ ! -x "$cli" || ! -x "$make_series" || ! -x "$preview" ]]; then
  # An existing build keeps its own options (the desktop program among them).
  [[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
  cmake --build "$build" --target framestack-cli make_series frame_preview -j 6 >/dev/null
fi

demo="$PWD/demo"
rm -rf "$demo/series" "$demo/normalised"
mkdir -p "$demo/results" "$demo/previews"
"$make_series" "$demo/series" 12 800 600 tif 1
for method in average median sigma-clipping sigma-median-clipping; do
  "$cli" "$method" -o "$demo/results" --preview "$demo/previews/$method.png" "$demo"/series/frame_*.tif
done
"$cli" normalise -o "$demo/normalised" "$demo"/series/frame_*.tif
# The same stretch before and after, so the flattened sky shows.
"$preview" "$demo/series/frame_001.tif" "$demo/previews/frame_001-before-normalise.png" 2800 4600
"$preview" "$demo/normalised/frame_001.tif" "$demo/previews/frame_001-after-normalise.png" 2800 4600

echo
echo "Frames:     $demo/series"
echo "Results:    $demo/results"
ls -1 "$demo/results" | sed 's/^/            /'
echo "Normalised: $demo/normalised (every frame with its background removed)"
echo "Previews:   $demo/previews"
ls -1 "$demo/previews" | sed 's/^/            /'
echo "Compare average.png with sigma-clipping.png: the satellite trail, the hot pixels and the"
echo "cosmic-ray hits are in the average and gone from the clipped results."
