#!/usr/bin/env bash
# Installs what is needed, builds framestack, makes a sample series and runs the program on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -x tools/demo.sh ]; then
  exec tools/demo.sh
fi
build/src/cli/framestack-cli info tests/image/fixtures/tiff/rgb16_little.tif tests/image/fixtures/tiff/grey16_big.tif
