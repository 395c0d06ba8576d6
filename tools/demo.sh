#!/usr/bin/env bash
# Installs everything, builds, and runs the program's main job on the demo guest program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
# Until the program entry exists: show the demo program's module information and imports.
./build/tools/inspect/corvane-inspect build/tests/guest/demo/demo.elf
