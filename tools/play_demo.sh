#!/usr/bin/env bash
# Plays the demo from a build folder: sets the demo guest program up from its test disc
# (SkeldaNative --install) in a fresh user data folder and plays it headless: the headless
# shell and the null GE backend, driven by an input script that presses buttons, takes a
# screenshot and quits after 9 frames. Screenshots go to <build>/demo-shots. Variables set by
# the caller win (SKELDA_INPUT_SCRIPT, SKELDA_SCREENSHOT_DIR, SKELDA_GE_BACKEND, ...).
#
# Every run starts from empty folders, as on a machine that never ran the game, so the demo
# empties only folders it made: its own under the build folder, or a folder it found missing
# or empty and marked with the file .skelda-demo. A folder it did not make that holds anything
# (a player's saves, say) stops it before it changes anything.
set -euo pipefail

usage="usage: tools/play_demo.sh [--check] <build_dir>
Sets the demo up from its test disc in a fresh user data folder and plays it headless.
  --check  only look at the folders a run would empty (SKELDA_DATA_DIR, SKELDA_SCREENSHOT_DIR)"
check=0
build=""
for word in "$@"; do
  case "$word" in
    -h | --help) echo "$usage"; exit 0 ;;
    --check) check=1 ;;
    -?*) printf 'play_demo.sh: unknown option %s\n%s\n' "$word" "$usage" >&2; exit 2 ;;
    *)
      if [ -n "$build" ]; then
        printf 'play_demo.sh: unexpected argument %s\n%s\n' "$word" "$usage" >&2
        exit 2
      fi
      build="$word" ;;
  esac
done
if [ -z "$build" ]; then
  printf 'play_demo.sh: no build folder named\n%s\n' "$usage" >&2
  exit 2
fi
[ "$build" = / ] || build="${build%/}"
# The demo's own folders by their full paths, as the variables hold them.
case "$build" in
  /*) full_build="$build" ;;
  *) full_build="$PWD/$build" ;;
esac

marker=.skelda-demo
own_data="$full_build/demo-data"
own_shots="$full_build/demo-shots"
export SKELDA_DATA_DIR="${SKELDA_DATA_DIR:-$own_data}"
export SKELDA_SCREENSHOT_DIR="${SKELDA_SCREENSHOT_DIR:-$own_shots}"

# Whether the demo may empty folder $2, named by variable $1; when not, says why and how to run it.
may_empty() {
  local name="$1" folder="$2" what entries
  if [ ! -L "$folder" ] && { [ "$folder" = "$own_data" ] || [ "$folder" = "$own_shots" ]; }; then
    return 0
  fi
  if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
    return 0
  fi
  if [ -d "$folder" ]; then
    # A folder that cannot be listed counts as holding something.
    entries="$(ls -A "$folder" 2>/dev/null)" || entries="?"
    if [ -f "$folder/$marker" ] || [ -z "$entries" ]; then
      return 0
    fi
    what="a folder the demo did not make and that is not empty"
  else
    what="which is not a folder"
  fi
  echo "demo: $name names $folder, $what; the demo empties its folders at every run, so it stops" \
    "here without changing anything. Run it with $name unset, or set to an empty or new folder." >&2
  return 1
}

refused=0
may_empty SKELDA_DATA_DIR "$SKELDA_DATA_DIR" || refused=1
may_empty SKELDA_SCREENSHOT_DIR "$SKELDA_SCREENSHOT_DIR" || refused=1
[ "$refused" -eq 0 ] || exit 1
[ "$check" -eq 0 ] || exit 0

# A fresh setup every time, as on a machine that never ran the game: both folders are emptied
# before either is made, as one may lie inside the other.
for folder in "$SKELDA_DATA_DIR" "$SKELDA_SCREENSHOT_DIR"; do
  if [ -d "$folder" ]; then
    find "$folder/" -mindepth 1 -delete
  fi
done
for folder in "$SKELDA_DATA_DIR" "$SKELDA_SCREENSHOT_DIR"; do
  mkdir -p "$folder"
  echo "Made by the demo (tools/demo.sh), which empties this folder at every run." >"$folder/$marker"
done

export SKELDA_NO_RENDER="${SKELDA_NO_RENDER-1}"
export SKELDA_GE_BACKEND="${SKELDA_GE_BACKEND:-null}"
export SKELDA_SCREENSHOT_EVERY="${SKELDA_SCREENSHOT_EVERY:-3}"
export SKELDA_INPUT_SCRIPT="${SKELDA_INPUT_SCRIPT-3: pad a 2; 6: pad start+dpup; 7: shot pressed; 9: quit}"
export SDL_AUDIO_DRIVER="${SDL_AUDIO_DRIVER:-dummy}"

"$build/app/SkeldaNative" --install "$build/tests/guest/demo/demo.iso"

status=0
"$build/app/SkeldaNative" || status=$?
# 4: the run stopped with a reason: the script's quit, or the demo's own sceKernelExitGame.
if [ "$status" -ne 0 ] && [ "$status" -ne 4 ]; then
  echo "SkeldaNative ended with exit code $status" >&2
  exit "$status"
fi
echo "Screenshots: $SKELDA_SCREENSHOT_DIR"
ls "$SKELDA_SCREENSHOT_DIR"
