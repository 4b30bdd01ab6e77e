#!/usr/bin/env bash
# Installs what is missing, builds, and starts the host in the foreground.
# Extra arguments go to the host; VDHOST_* variables pass through. The host
# runs headless (no tray icon or windows), also where a display is present.
# It streams the X display named by DISPLAY; from outside the desktop session
# (a service, ssh) give it as `scripts/run-host.sh --x-display :0`, with
# XAUTHORITY naming that display's cookie file when the server asks for one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default
exec build/default/bin/Tolvane --headless "$@"
