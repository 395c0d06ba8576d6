#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, idempotently:
# Debian packages, then SDL3 (built from Debian's newer source package into
# third_party/prefix) and Dear ImGui's sources (third_party/imgui).
set -euo pipefail
usage="usage: tools/setup.sh
Installs the Debian packages, SDL3 and Dear ImGui's sources that the build and the tests need."
for word in "$@"; do
  case "$word" in
    -h | --help) echo "$usage"; exit 0 ;;
    -?*) printf 'setup.sh: unknown option %s\n%s\n' "$word" "$usage" >&2; exit 2 ;;
    *) printf 'setup.sh: it takes no arguments, and %s is one\n%s\n' "$word" "$usage" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
third="$root/third_party"
prefix="$third/prefix"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

packages=(
  build-essential cmake ninja-build pkgconf git ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3  # the layer checker test
  # The guest programs' compiler; as, objcopy and readelf of the tests; discs made at build and test time.
  gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu xorriso
  zlib1g-dev libxxhash-dev nettle-dev libstb-dev libavcodec-dev libavutil-dev
  # The fonts the tests read (tests/kit/fonts/font_test_files.h): DejaVu Sans and Bold,
  # DejaVu Sans Oblique, WenQuanYi Micro Hei.
  fonts-dejavu-core fonts-dejavu-extra fonts-wqy-microhei
  # Lavapipe (the tests' Vulkan device), the validation layer every renderer test runs under,
  # the shader compiler of the build and spirv-val of the tests.
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers glslang-tools glslc spirv-tools
  # The windowed tests' display, the driven dialogs (zenity, xdotool), links opened by the menu.
  xvfb xauth x11-apps netpbm xdotool zenity xdg-utils
  dpkg-dev  # dpkg-source for the SDL3 and ImGui source packages below
  iproute2 util-linux  # ip and unshare: the network namespaces of the ad hoc tests
  # SDL3's build dependencies
  fcitx-libs-dev libasound2-dev libdbus-1-dev libdecor-0-dev libdrm-dev libegl-dev libgbm-dev
  libgl-dev libgles-dev libibus-1.0-dev libpipewire-0.3-dev libpulse-dev libsndio-dev
  libudev-dev liburing-dev libwayland-dev libx11-dev libxcursor-dev libxext-dev libxfixes-dev
  libxi-dev libxinerama-dev libxkbcommon-dev libxrandr-dev libxss-dev libxt-dev libxv-dev
  libxxf86vm-dev wayland-protocols xxd libusb-1.0-0-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing ${#missing[@]} Debian packages"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Source packages from newer suites, through a private apt configuration so the
# machine's own apt setup is left as it is.
fetch_source() { # "suite..." package destination-dir: first suite that serves the package wins
  local suites="$1" pkg="$2" dest="$3" suite
  local apt_dir; apt_dir="$(mktemp -d)"
  chmod 755 "$apt_dir"
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial"
  cat > "$apt_dir/sources/newer.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suites
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  local opts=(-o Dir::Etc::SourceParts="$apt_dir/sources" -o Dir::Etc::SourceList=/dev/null
              -o Dir::State::Lists="$apt_dir/lists" -o Acquire::Check-Valid-Until=false)
  apt-get "${opts[@]}" update -qq 2>&1 | grep -v "_apt" || true
  mkdir -p "$dest"
  chmod 777 "$dest" || true
  for suite in $suites; do
    rm -rf "${dest:?}"/*
    # The archive lists some files it no longer serves; try the next suite then.
    if (cd "$dest" && apt-get "${opts[@]}" source --download-only -qq "$pkg/$suite" 2>&1 | grep -v "_apt"; exit "${PIPESTATUS[0]}"); then
      (cd "$dest" && for d in *.dsc; do dpkg-source -x --no-check "$d" >/dev/null; done) && break
    fi
  done
  rm -rf "$apt_dir"
}

version_at_least() { # have want
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}

# SDL3 >= 3.2
sdl_ok=0
if [ -f "$prefix/lib/cmake/SDL3/SDL3ConfigVersion.cmake" ] || [ -f "$prefix/lib/x86_64-linux-gnu/cmake/SDL3/SDL3ConfigVersion.cmake" ]; then
  sdl_ok=1
fi
if [ "$sdl_ok" -eq 0 ]; then
  echo "[setup] fetching and building SDL3"
  src="$third/src/sdl3"
  rm -rf "$src"
  fetch_source "trixie forky" "libsdl3" "$src"
  dir="$(find "$src" -maxdepth 1 -mindepth 1 -type d -name 'libsdl3-*' | sort -V | tail -n1)"
  [ -n "$dir" ] || { echo "[setup] SDL3 source package could not be fetched" >&2; exit 1; }
  ver="${dir##*libsdl3-}"
  version_at_least "$ver" "3.2" || { echo "[setup] SDL3 $ver is older than 3.2" >&2; exit 1; }
  cmake -S "$dir" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_INSTALL_DOCS=OFF \
    -DSDL_X11=ON -DSDL_WAYLAND=ON -DSDL_VULKAN=ON -DSDL_ALSA=ON -DSDL_PULSEAUDIO=ON -DSDL_PIPEWIRE=ON \
    -DSDL_OFFSCREEN=ON -DSDL_DUMMYVIDEO=ON -DSDL_DUMMYAUDIO=ON -DSDL_DISKAUDIO=ON >/dev/null
  cmake --build "$src/build" -j"$(nproc)" >/dev/null
  cmake --install "$src/build" >/dev/null
  rm -rf "$src"
fi

# Dear ImGui 1.92.x sources (compiled in our build)
if [ ! -f "$third/imgui/imgui.h" ]; then
  echo "[setup] fetching Dear ImGui"
  src="$third/src/imgui"
  rm -rf "$src"
  fetch_source "forky sid" "imgui" "$src"
  dir="$(find "$src" -maxdepth 1 -mindepth 1 -type d -name 'imgui-*' | sort -V | tail -n1)"
  [ -n "$dir" ] || { echo "[setup] ImGui source package could not be fetched" >&2; exit 1; }
  ver="${dir##*imgui-}"
  version_at_least "$ver" "1.92" || { echo "[setup] ImGui $ver is older than 1.92" >&2; exit 1; }
  rm -rf "$third/imgui"
  mkdir -p "$third/imgui"
  cp "$dir"/*.h "$dir"/*.cpp "$third/imgui/"
  mkdir -p "$third/imgui/backends"
  cp "$dir"/backends/imgui_impl_sdl3.* "$dir"/backends/imgui_impl_vulkan.* "$third/imgui/backends/"
  cp "$dir"/backends/imgui_impl_metal.* "$third/imgui/backends/" 2>/dev/null || true
  rm -rf "$src"
fi
echo "[setup] done"
