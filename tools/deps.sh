#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Does nothing when all of them are present.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ninja-build clang libclang-rt-14-dev
  # the house style and the static checks (tools/format.sh, tools/tidy.sh)
  clang-format clang-tidy
  # sanitizer runtimes (tools/sanitize.sh) and load for the stability runs
  libasan8 libtsan2 libubsan1 stress-ng
  libgtest-dev libgmock-dev
  # platform core
  libasio-dev libssl-dev libpcre2-dev nlohmann-json3-dev media-types zlib1g-dev
  # network
  libcurl4-openssl-dev libexpat1-dev libavahi-client-dev libnatpmp-dev
  # imaging
  libturbojpeg0-dev libjpeg62-turbo-dev libopencv-dev opencv-data libheif-dev libheif-examples
  libraw-dev libexiv2-dev libgdk-pixbuf-2.0-dev libgif-dev
  # media
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  # user interface
  qt6-base-dev qt6-multimedia-dev libgl1-mesa-dev xvfb xauth
  # a session bus of the window tests' own
  dbus-daemon
  # test peers and fixtures
  curl python3 python3-numpy python3-skimage python-matplotlib-data iproute2
  gmediarender minidlna gupnp-tools gstreamer1.0-libav gstreamer1.0-plugins-good
  # a FUSE mount for the export tests (a file system without unnamed files)
  bindfs fuse3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
