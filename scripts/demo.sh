#!/usr/bin/env bash
# Sets everything up, builds vorn and runs the main job on a local
# repository in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${VORN_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=OFF
ninja -C "$BUILD" vorn
VORN="$PWD/$BUILD/vorn"
"$VORN" --version

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# Per-user state (keys, cache, security records) stays inside the demo.
export VORN_BASE_DIR="$WORK/home"
export VORN_NEW_PASSPHRASE=demo-passphrase VORN_PASSPHRASE=demo-passphrase VORN_DISPLAY_PASSPHRASE=no
REPO="$WORK/repo"

echo "== vorn init (repokey) $REPO"
"$VORN" init --encryption repokey "$REPO"
echo "== repository directory"
ls -l "$REPO"
echo "== vorn key change-passphrase"
VORN_NEW_PASSPHRASE=another-passphrase "$VORN" key change-passphrase "$REPO"
echo "== vorn upgrade --check-tam"
VORN_PASSPHRASE=another-passphrase "$VORN" upgrade --check-tam "$REPO"
