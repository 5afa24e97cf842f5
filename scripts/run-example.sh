#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell on a bundled example app folder.
# Usage: scripts/run-example.sh [drawing|suite] [files to open...]
# Files are named as from the folder the script is run in.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
example=${1:-drawing}
[ $# -gt 0 ] && shift
if [ ! -f "$repo/examples/$example/app/index.html" ]; then
  echo "There is no example named '$example': try drawing or suite." >&2
  exit 2
fi

# The script changes folder below, so names are made absolute here, against the caller's
# folder, and resolved: the shell refuses a name that holds "." or ".." ("../x.ovdraw",
# "sub/../x.ovdraw"). The folder part is resolved as the system would open it, links
# included; the file's own name is kept, also when it is a link. Arguments that begin with -
# are options, not files, and stay as they are.
resolve() {
  local name=$1
  case $name in
    /*) ;;
    *) name=$PWD/$name ;;
  esac
  local base
  base=$(basename -- "$name")
  case $base in
    . | .. | /) realpath -m -- "$name" ;;
    *)
      local folder
      folder=$(realpath -m -- "$(dirname -- "$name")")
      printf '%s/%s\n' "${folder%/}" "$base"
      ;;
  esac
}
files=()
for arg in "$@"; do
  case $arg in
    -*) files+=("$arg"); continue ;;
  esac
  file=$(resolve "$arg")
  [ -f "$file" ] || echo "Not opened, as it is no file: $arg" >&2
  files+=("$file")
done

cd "$repo"
scripts/install-deps.sh
scripts/build.sh
export ORVANE_DESKTOP_ROOT="$repo/examples/$example/app"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the shell under xvfb-run (an invisible X server)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" ./build/orvane-desktop "${files[@]}"
fi
exec ./build/orvane-desktop "${files[@]}"
