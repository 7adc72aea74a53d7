#!/usr/bin/env bash
# Sets everything up, builds vorn and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${VORN_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=OFF
ninja -C "$BUILD" vorn
VORN="$PWD/$BUILD/vorn"
"$VORN" --version
"$VORN"
