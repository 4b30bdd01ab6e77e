#!/usr/bin/env bash
# Installs what is missing, builds the programs alone (the release preset: no
# tests or benchmarks), lays them out in build/release/lib/korvel as the
# package installs them in /usr/lib/korvel (the KorvelApp target: the
# programs, app-release and the notices side by side, so the app finds what
# lies beside it as the installed one does) and starts Korvel from there in
# the foreground: the desktop app
# (tray icon, panel and windows) where a desktop session is present, else the
# headless host, which asks for a pairing laptop's PIN on this terminal.
# Arguments go to the program (`build/release/lib/korvel/Tolvane --help` lists
# them); --headless runs the headless host also on a desktop. VDHOST_*
# variables pass through. It streams the X display named by DISPLAY; from
# outside the desktop session (a service, ssh) give it as
# `scripts/run-host.sh --headless --x-display :0`, with XAUTHORITY naming
# that display's cookie file when the server asks for one.
#
# On KDE Plasma and GNOME it first installs, for this user alone, what the
# package installs for everyone there (scripts/user-files.sh: the desktop file
# whose X-KDE-Wayland-Interfaces lets KWin give this build its screen casts
# and fake input, GNOME Shell's extension), and says so the first time.
# `scripts/run-host.sh --uninstall-user-files` removes them again (and
# builds and starts nothing).
set -euo pipefail
cd "$(dirname "$0")/.."
program=build/release/lib/korvel/Tolvane
if [ "${1:-}" = --uninstall-user-files ]; then
  exec scripts/user-files.sh uninstall "$program"
fi
scripts/install-deps.sh --run
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target KorvelApp
scripts/user-files.sh install "$program"
exec "$program" "$@"
