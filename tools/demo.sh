#!/usr/bin/env bash
# Installs everything, builds, and runs SkeldaNative on the demo guest program's
# game folder (build/demo-game: EBOOT.ELF, disc.iso and ms0/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
# The demo draws nothing: no window, the null GE backend, and a user data
# folder in the build tree, unless the caller chose otherwise.
export SKELDA_DATA_DIR="${SKELDA_DATA_DIR:-$root/build/demo-data}"
export SKELDA_NO_RENDER="${SKELDA_NO_RENDER-1}"
export SKELDA_GE_BACKEND="${SKELDA_GE_BACKEND:-null}"
export SDL_AUDIO_DRIVER="${SDL_AUDIO_DRIVER:-dummy}"
mkdir -p "$SKELDA_DATA_DIR"
status=0
./build/app/SkeldaNative build/demo-game || status=$?
# 4: the run stopped with a reason; the demo's is its own sceKernelExitGame.
if [ "$status" -ne 0 ] && [ "$status" -ne 4 ]; then
  echo "SkeldaNative ended with exit code $status" >&2
  exit "$status"
fi
