#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh -DFRAMESTACK_WERROR=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
