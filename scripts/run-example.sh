#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell on the bundled example app folder.
# Usage: scripts/run-example.sh [drawing|suite] [files to open...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
example=${1:-drawing}
[ $# -gt 0 ] && shift
export ORVANE_DESKTOP_ROOT="$PWD/examples/$example/app"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the shell under xvfb-run (an invisible X server)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" ./build/orvane-desktop "$@"
fi
exec ./build/orvane-desktop "$@"
