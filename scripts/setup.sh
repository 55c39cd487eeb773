#!/usr/bin/env bash
# Installs what framestack needs from Debian's packages and builds it into build/.
# Usage: scripts/setup.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libpng-dev libjpeg62-turbo-dev libfftw3-dev libtiff-dev libcfitsio-dev zlib1g-dev libraw-dev
  libcli11-dev nlohmann-json3-dev libgtest-dev
  qt6-base-dev libgl-dev xvfb xauth
  libtiff-tools imagemagick
  python3-astropy libcfitsio-bin fitsverify
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAMESTACK_GUI=ON "$@" >/dev/null
cmake --build build --parallel
