#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test:
# the normal build, the sanitizer build (ASan + UBSan) of the tests labelled
# "sanitize", and each fuzz target for a bounded time.
set -euo pipefail
usage="usage: tools/test.sh
Installs what is missing, builds, and runs every test: the normal build, the sanitizer build
and the fuzz targets (SKELDA_FUZZ_SECONDS each, default 10)."
for word in "$@"; do
  case "$word" in
    -h | --help) echo "$usage"; exit 0 ;;
    -?*) printf 'test.sh: unknown option %s\n%s\n' "$word" "$usage" >&2; exit 2 ;;
    *) printf 'test.sh: it takes no arguments, and %s is one\n%s\n' "$word" "$usage" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
# The tests' X server never resets: an X server resets when its last client leaves, and a
# window test that connects in that moment is dropped with the others ("No available video
# device"), which happens whenever the window tests take turns on a loaded machine.
xvfb_server_args='-screen 0 1280x720x24 -noreset'
fuzz_seconds="${SKELDA_FUZZ_SECONDS:-10}"

./tools/setup.sh

export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
export SDL_AUDIO_DRIVER=dummy
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
chmod 700 "$XDG_RUNTIME_DIR"

# Line tables only: backtraces and sanitizer reports keep their file and line, and the three
# builds take about a fifth of the disk that full debug information takes.
line_tables="-g1"

free_gib() { df -Pk "$1" | awk 'NR == 2 { printf "%d", $4 / 1048576 }'; }
report_disk() { echo "[test] disk: $(free_gib .) GiB free here, $(free_gib "${TMPDIR:-/tmp}") GiB free for temporary files"; }
# A build whose tests have passed is only in the way of the next one where room is short.
free_build_if_short() {
  if [ "$(free_gib .)" -lt 8 ]; then
    echo "[test] less than 8 GiB free: removing $1, whose tests passed"
    rm -rf "$1"
  fi
}
# The tests of the last CTest run in build folder $1 that failed and then passed on their
# second try, from CTest's own record of every attempt. Each test's output in it is skipped:
# from "Output:" to the "<end of output>" that CTest follows with the test's time.
report_second_tries() {
  local log="$1/Testing/Temporary/LastTest.log" names=""
  [ -f "$log" ] && names="$(awk '
    output && closing && /^Test time = / { output = 0 }
    output { closing = ($0 == "<end of output>"); next }
    /^Output:$/ { output = 1; closing = 0; next }
    /^Test Passed\.$/ || /^Test Pass Reason:$/ { status = "pass"; next }
    /^Test Failed\.$/ || /^Test Fail Reason:$/ { status = "fail"; next }
    /^".*" end time: / {
      name = $0; sub(/^"/, "", name); sub(/" end time: .*$/, "", name)
      if (!(name in attempts)) order[++count] = name
      attempts[name]++; last[name] = status; status = ""
    }
    END {
      for (i = 1; i <= count; ++i) {
        name = order[i]
        if (attempts[name] > 1 && last[name] == "pass") printf "%s%s", (found++ ? ", " : ""), name
      }
    }' "$log")"
  echo "[test] passed only on a second try: ${names:-none}"
}
report_disk

echo "[test] normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $line_tables -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $line_tables -DNDEBUG" \
  -DSKELDA_BUILD_GUEST=ON -DSKELDA_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
# A test that fails runs once more before it counts: the tests that drive real windows, dialogs
# and network peers on timers can miss on a loaded machine; a fault fails both times. A test
# that needed the second try is named at the end all the same: it is a fault to find.
status=0
xvfb-run -a -s "$xvfb_server_args" ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600 \
  --repeat until-pass:2 || status=$?
report_second_tries build
[ "$status" -eq 0 ] || exit "$status"
report_disk
free_build_if_short build

echo "[test] sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=$line_tables" \
  "-DCMAKE_C_FLAGS_DEBUG=$line_tables" -DSKELDA_SANITIZE=ON -DSKELDA_BUILD_GUEST=ON >/dev/null
cmake --build build-asan -j"$jobs" --target sanitize_tests
status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  xvfb-run -a -s "$xvfb_server_args" ctest --test-dir build-asan -L sanitize --output-on-failure -j"$jobs" --timeout 900 \
  --repeat until-pass:2 || status=$?
report_second_tries build-asan
[ "$status" -eq 0 ] || exit "$status"
report_disk
free_build_if_short build-asan

echo "[test] fuzz targets (${fuzz_seconds} s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $line_tables -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $line_tables -DNDEBUG" -DSKELDA_FUZZ=ON \
  -DSKELDA_BUILD_TESTS=OFF -DSKELDA_BUILD_GUEST=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
for target in $(cat build-fuzz/fuzz_targets.txt 2>/dev/null); do
  corpus_dir="build-fuzz/corpus/$(basename "$target")"
  mkdir -p "$corpus_dir"
  seeds="tests/fuzz/seeds/$(basename "$target")"
  [ -d "$seeds" ] || seeds=""
  echo "[test] fuzzing $(basename "$target")"
  log="build-fuzz/$(basename "$target").log"
  # A failing input's report and bytes are printed whole: the run may be the only place it shows.
  # Undefined behaviour ends the run, as it does in the sanitizer build.
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
    -artifact_prefix=build-fuzz/ "$corpus_dir" $seeds >"$log" 2>&1; then
    grep -v '^    #[0-9]* 0x.* in fuzzer::' "$log" | tail -n 60
    for artifact in build-fuzz/crash-* build-fuzz/leak-* build-fuzz/timeout-* build-fuzz/oom-*; do
      [ -f "$artifact" ] && { echo "[test] $artifact:"; od -A x -t x1z -v "$artifact" | head -n 64; }
    done
    exit 1
  fi
  tail -n 3 "$log"
done
echo "[test] all passed"
