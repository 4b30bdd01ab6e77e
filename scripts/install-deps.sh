#!/usr/bin/env bash
# Installs the Debian 12 packages this project needs to build, test and run.
# Only missing packages are installed; running it again changes nothing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # clang and its libFuzzer runtime, for the fuzz targets
  clang libclang-rt-14-dev
  # libraries
  openssl libssl-dev
  libenet-dev
  libopus-dev
  libavcodec-dev libavutil-dev libswscale-dev
  nlohmann-json3-dev
  uuid-dev
  libavahi-client-dev
  # the desktop front end (tray icon, panel, windows); optional at build time
  qt6-base-dev
  libcurl4-openssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  libisal-dev
  # tools the host runs
  lsof iproute2 procps
  # desktop notices of the app (notify-send); without it notices are off
  libnotify-bin
  # pactl and parec: output muting and system sound capture (PulseAudio or PipeWire)
  pulseaudio-utils
  # X11: screen capture, displays, input and clipboard of an X desktop
  libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxtst-dev libxss-dev
  # tests start their own X server (Xvfb, or Xorg with the dummy driver) and use xrandr
  xvfb xserver-xorg-core xserver-xorg-video-dummy xauth x11-xserver-utils
  # the Go toolchain: the agent's Go-compatible helpers are tested against Go's standard library
  golang-go
  # copied images (PNG and TIFF) on the X clipboard; setxkbmap for the keyboard-layout tests
  libpng-dev libtiff-dev x11-xkb-utils
  # sound: libpulse for capture; tests start their own PulseAudio server
  libpulse-dev pulseaudio
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
