#!/usr/bin/env bash
# Installs everything, builds, sets the demo guest program up from its test disc
# (SkeldaNative --install) in a fresh user data folder, and plays it headless:
# the headless shell and the null GE backend, driven by an input script that
# presses buttons, takes a screenshot and quits after 9 frames. Screenshots go
# to build/demo-shots. Variables set by the caller win (SKELDA_INPUT_SCRIPT,
# SKELDA_SCREENSHOT_DIR, SKELDA_GE_BACKEND, ...).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKELDA_BUILD_GUEST=ON >/dev/null
cmake --build build -j"$(nproc)"

export SKELDA_DATA_DIR="${SKELDA_DATA_DIR:-$root/build/demo-data}"
export SKELDA_NO_RENDER="${SKELDA_NO_RENDER-1}"
export SKELDA_GE_BACKEND="${SKELDA_GE_BACKEND:-null}"
export SKELDA_SCREENSHOT_DIR="${SKELDA_SCREENSHOT_DIR:-$root/build/demo-shots}"
export SKELDA_SCREENSHOT_EVERY="${SKELDA_SCREENSHOT_EVERY:-3}"
export SKELDA_INPUT_SCRIPT="${SKELDA_INPUT_SCRIPT-3: pad a 2; 6: pad start+dpup; 7: shot pressed; 9: quit}"
export SDL_AUDIO_DRIVER="${SDL_AUDIO_DRIVER:-dummy}"

# A fresh setup every time, as on a machine that never ran the game.
rm -rf "$SKELDA_DATA_DIR" "$SKELDA_SCREENSHOT_DIR"
mkdir -p "$SKELDA_DATA_DIR" "$SKELDA_SCREENSHOT_DIR"
./build/app/SkeldaNative --install build/tests/guest/demo/demo.iso

status=0
./build/app/SkeldaNative || status=$?
# 4: the run stopped with a reason: the script's quit, or the demo's own sceKernelExitGame.
if [ "$status" -ne 0 ] && [ "$status" -ne 4 ]; then
  echo "SkeldaNative ended with exit code $status" >&2
  exit "$status"
fi
echo "Screenshots: $SKELDA_SCREENSHOT_DIR"
ls "$SKELDA_SCREENSHOT_DIR"
