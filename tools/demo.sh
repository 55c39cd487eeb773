#!/usr/bin/env bash
# The demo: makes a sample series of a dozen synthetic frames (sky gradient, stars, noise,
# hot pixels, cosmic-ray hits in random frames, one satellite trail) and combines it with all
# four methods. Compare the previews: the trail and the cosmic rays show in Average and are
# gone in the clipping methods; the hot pixels sit at the same place in every frame.
#
# Usage: tools/demo.sh [BUILD_DIR]    (default: build; built here when missing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cli="$build/src/cli/framestack-cli"
make_series="$build/tools/make_series"
if [[ ! -x "$cli" || ! -x "$make_series" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DFRAMESTACK_GUI=OFF >/dev/null
  cmake --build "$build" --target framestack-cli make_series -j 6 >/dev/null
fi

demo="$PWD/demo"
rm -rf "$demo/series"
mkdir -p "$demo/results"
"$make_series" "$demo/series" 12 800 600 tif 1
for method in average median sigma-clipping sigma-median-clipping; do
  "$cli" "$method" -o "$demo/results" --preview "$demo/results/$method.png" "$demo"/series/frame_*.tif
done

echo
echo "Frames:   $demo/series"
echo "Results:  $demo/results"
ls -1 "$demo/results" | sed 's/^/          /'
echo "Previews: $demo/results/{average,median,sigma-clipping,sigma-median-clipping}.png"
