#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test Quorvel Host.
# Idempotent: packages already present are left alone, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang
  # libraries the host links
  libssl-dev nlohmann-json3-dev libutf8proc-dev libglib2.0-dev
  libavahi-client-dev libavahi-core-dev libavahi-common-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  python3 python3-cryptography python3-zeroconf
  libxkbcommon-tools libxkbcommon-dev libx11-data x11-xkb-utils xvfb gsettings-desktop-schemas libglib2.0-bin
  dbus-daemon dbus iproute2 libnotify-bin strace
  # packaging checks
  dpkg-dev desktop-file-utils systemd file
  # the manual page, and Debian's own package checker
  scdoc man-db lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
