#!/usr/bin/env bash
# Installs what is missing, builds, and starts the host in the foreground.
# Extra arguments go to the host; VDHOST_* variables pass through. The host
# runs headless (no tray icon or windows), also where a display is present.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default
exec build/default/bin/Tolvane --headless "$@"
