#!/usr/bin/env bash
# Installs the Debian packages the shell needs to build, run and test; nothing when all are there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  nlohmann-json3-dev libicu-dev libgtest-dev googletest
  libcurl4-openssl-dev libsecret-1-dev libsodium-dev libboost-dev
  xvfb xauth xdotool x11-utils openbox nodejs python3
  dbus-daemon libglib2.0-bin gnome-keyring openssl minisign curl
)

# npm comes with some builds of nodejs; Debian's own nodejs needs its npm package.
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
