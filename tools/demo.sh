#!/usr/bin/env bash
# Installs everything, builds, and plays the demo guest program headless
# (tools/play_demo.sh): set up from its test disc (SkeldaNative --install) in a
# fresh user data folder, driven by an input script that presses buttons, takes a
# screenshot and quits after 9 frames. Screenshots go to build/demo-shots.
# Variables set by the caller win (SKELDA_INPUT_SCRIPT, SKELDA_SCREENSHOT_DIR,
# SKELDA_GE_BACKEND, ...); a SKELDA_DATA_DIR or SKELDA_SCREENSHOT_DIR that names a
# folder the demo did not make and that is not empty stops it before anything runs.
set -euo pipefail
usage="usage: tools/demo.sh
Installs everything, builds, sets the demo up from its test disc in a fresh user data folder
(build/demo-data) and plays it headless; screenshots go to build/demo-shots."
for word in "$@"; do
  case "$word" in
    -h | --help) echo "$usage"; exit 0 ;;
    -?*) printf 'demo.sh: unknown option %s\n%s\n' "$word" "$usage" >&2; exit 2 ;;
    *) printf 'demo.sh: it takes no arguments, and %s is one\n%s\n' "$word" "$usage" >&2; exit 2 ;;
  esac
done
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The caller's folders first: a folder the run may not empty stops it before the setup and the build.
./tools/play_demo.sh --check build
./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKELDA_BUILD_GUEST=ON >/dev/null
cmake --build build -j"$(nproc)"
exec ./tools/play_demo.sh build
