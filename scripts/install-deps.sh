#!/usr/bin/env bash
# Installs the Debian 12 packages this project needs to build, test and run.
#   scripts/install-deps.sh         everything: building, running and testing
#   scripts/install-deps.sh --run   only what building and running the programs need
#   scripts/install-deps.sh --list run|test   prints that list, one package a line (installs nothing)
# Only missing packages are installed; running it again changes nothing.
# A package that dpkg left unpacked or half-installed (its setup script
# failed) is repaired once per version; when that does not mend it, later runs
# warn and go on instead of calling apt every time.
set -euo pipefail

# What building and running the programs needs (scripts/run-host.sh installs
# only this list: no compositor, sound server or test tool of its own).
run_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # libraries
  openssl libssl-dev
  libenet-dev
  libopus-dev
  libavcodec-dev libavutil-dev libswscale-dev
  # libx264 itself: H.264 is encoded through it directly, so that it is told
  # which macroblocks did not change (libavcodec 5.1 passes no such information)
  libx264-dev
  nlohmann-json3-dev
  uuid-dev
  libavahi-client-dev
  # the desktop front end (tray icon, panel, windows); optional at build time
  qt6-base-dev
  libcurl4-openssl-dev
  # tools the host runs
  lsof iproute2 procps
  # pactl and parec: output muting and system sound capture (PulseAudio or PipeWire)
  pulseaudio-utils
  # X11: screen capture, displays, input and clipboard of an X desktop (xcb: where
  # the app's tray icon is)
  libx11-dev libxcb1-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxtst-dev libxss-dev
  # copied images (PNG and TIFF) on the X clipboard
  libpng-dev libtiff-dev
  # sound: libpulse for capture
  libpulse-dev
  # logind over D-Bus (sd-bus): the power-off announcement and the seat
  dbus libsystemd-dev
  # the app's text (and the monospaced pairing code)
  fonts-dejavu-core
  # Wayland: the compositor's picture (wlr-screencopy through libwayland, its
  # client code made by wayland-scanner) and Mutter's screen casts through PipeWire
  libwayland-dev wayland-protocols libpipewire-0.3-dev
  # input on wlroots: the virtual keyboard's keymap, made and followed with xkbcommon
  libxkbcommon-dev
  # KDE Plasma on Wayland: KWin's screen-cast, fake-input and output-management
  # protocols (their XML, made into client code by wayland-scanner)
  plasma-wayland-protocols
  # the app's administrator actions run through pkexec
  pkexec
  # the login screen's network engine runs under a system-call filter
  libseccomp-dev
)

# What the tests, benchmarks, fuzz targets and the package check need beside
# that (scripts/test.sh, scripts/bench.sh and scripts/package.sh install both).
test_packages=(
  # clang and its libFuzzer runtime, for the fuzz targets
  clang libclang-rt-14-dev
  # lld: links the sanitizer build faster
  lld
  # libyuv: measured beside the host's own colour conversion in its benchmark
  libyuv-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  libisal-dev
  # tests start their own X server (Xvfb, or Xorg with the dummy driver) and use xrandr
  xvfb xserver-xorg-core xserver-xorg-video-dummy xauth x11-xserver-utils
  # a real clipboard reader for the tests of files pasted from the laptop
  xclip
  # the Go toolchain: the agent's Go-compatible helpers are tested against Go's standard library
  golang-go
  # setxkbmap for the keyboard-layout tests
  x11-xkb-utils
  # tests start their own PulseAudio server
  pulseaudio
  # the remote-access NAT lab: network namespaces (iproute2) with NAT rules (nftables) and sysctl (procps)
  nftables
  # tests start their own headless sway (wlroots) and Mutter, each with its own
  # PipeWire and WirePlumber on a private session bus
  sway pipewire pipewire-bin wireplumber mutter
  # the virtual microphone's drop-in is tested against a private pipewire-pulse
  pipewire-pulse
  # wl-copy and wl-paste: a real program on the other end of the wlroots clipboard in its tests
  wl-clipboard
  # tests start their own headless KWin; wayland-info lists what a compositor offers
  kwin-wayland wayland-utils
  # KWin's screen locker, which tests start in their headless KWin: its greeter
  # (kscreenlocker_greet, in libkscreenlocker5, which kwin-wayland brings) is a Qt 5
  # Wayland client on layer-shell whose lock screen is Plasma's QML (plasma-framework,
  # plasma-workspace); pam_wrapper lets that greeter check a password of the test's
  # own (pam_matrix) instead of an account of this machine
  qtwayland5 layer-shell-qt plasma-framework plasma-workspace libpam-wrapper
  # KDE Plasma's own ScreenCast portal, which tests start beside their headless KWin:
  # xdg-desktop-portal with Plasma's backend, whose screen-sharing dialog needs
  # the QML module of KDE's PipeWire previews (the backend's package does not bring it)
  xdg-desktop-portal-kde qml-module-org-kde-pipewire
  # GNOME on Wayland: tests start their own nested GNOME Shell (its lock screen
  # and its login-screen mode) with the host's shell extension, beside a private
  # system bus whose logind and display manager python3-dbusmock serves (it also
  # stands in for logind and polkit in the login screen's tests)
  gnome-shell python3-dbusmock
  # dconf compile: the tests build GDM's login-screen databases from a GDM package's
  # own files (fetched below, not installed) as GDM and dconf update do
  dconf-cli
  # the administrator helper's tests: polkitd (its policy listed by pkaction
  # against a private polkitd), strace (no task runs a shell), xmllint (the
  # policy against polkit's DTD)
  polkitd strace libxml2-utils
  # the disk's one-time unlock at a restart: a software TPM (swtpm), clevis with its TPM2 pin and
  # initramfs hook (lsinitramfs, cpio), tpm2-tools and cryptsetup, on LUKS2 headers in files
  swtpm swtpm-tools clevis clevis-luks clevis-tpm2 clevis-initramfs tpm2-tools cryptsetup-bin
  # the include check over the layers (scripts/check-layers.py, the CTest test "layers")
  python3
  # the Debian package (scripts/package.sh): dpkg-shlibdeps for its dependencies, lintian to check it
  dpkg-dev lintian
)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  --list)
    case "${2:-}" in
      run) printf '%s\n' "${run_packages[@]}" ;;
      test) printf '%s\n' "${test_packages[@]}" ;;
      *) echo "usage: $0 --list run|test" >&2; exit 2 ;;
    esac
    exit 0 ;;
  *) echo "usage: $0 [--run | --list run|test]" >&2; exit 2 ;;
esac

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
repaired_dir=${XDG_STATE_HOME:-$HOME/.local/state}/tolvane/install-deps-repaired

status_of() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true
}

# One dpkg-query for the whole list: packages it does not know are missing.
declare -A status=()
while IFS=$'\t' read -r name state; do
  status[$name]=$state
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)

missing=()
broken=()
for p in "${packages[@]}"; do
  case "${status[$p]:-}" in
    "install ok installed") ;;
    *" unpacked" | *" half-installed" | *" half-configured" | *" triggers-awaited" | *" triggers-pending")
      broken+=("$p") ;;
    *) missing+=("$p") ;;
  esac
done

# Installed but broken: configure, else reinstall; once per package version.
for p in ${broken[@]+"${broken[@]}"}; do
  stamp="$repaired_dir/$p=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null)"
  if [ -e "$stamp" ]; then
    echo "install-deps: $p is still '$(status_of "$p")' after a repair; going on" >&2
    continue
  fi
  echo "repairing: $p ($(status_of "$p"))"
  mkdir -p "$repaired_dir" && touch "$stamp"
  "${sudo[@]}" dpkg --configure "$p" || true
  if [ "$(status_of "$p")" != "install ok installed" ]; then
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends --reinstall "$p" || true
  fi
  if [ "$(status_of "$p")" != "install ok installed" ]; then
    echo "install-deps: could not repair $p ('$(status_of "$p")'); going on" >&2
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Packages the tests read without installing them, fetched once into a cache
# the tests look in (TOLVANE_TEST_PACKAGES, else this folder): GDM's, whose
# own files (its dconf profile, what its generate-config compiles, its
# settings file) the login-screen tests are run against. GDM itself is
# never installed here.
if [ "${1:-}" != --run ]; then
  cache=${TOLVANE_TEST_PACKAGES:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/test-packages}
  for p in gdm3; do
    if ! ls "$cache/${p}_"*.deb >/dev/null 2>&1; then
      mkdir -p "$cache"
      echo "fetching for the tests: $p"
      (cd "$cache" && apt-get download -o APT::Sandbox::User=root "$p" >/dev/null) ||
        echo "install-deps: could not fetch $p; its tests will say so" >&2
    fi
  done
fi
