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
  libx11-dev libxi-dev libxtst-dev libxkbcommon-dev
  # loaded at run time to read the X server's keymap of our device
  libxkbcommon-x11-0 libx11-xcb1
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  python3 python3-cryptography python3-zeroconf
  libx11-data x11-xkb-utils x11-xserver-utils xvfb gsettings-desktop-schemas libglib2.0-bin
  dbus-daemon dbus iproute2 libnotify-bin strace
  # the device on Debian's own kernel under emulation; typed text judged by libxkbcommon
  qemu-system-x86 linux-image-amd64 busybox-static cpio
  # the desktop's own mDNS responder, run privately by the discovery test
  avahi-daemon
  # the panels and notification daemon users run, and screen and input tools for driving them
  lxqt-panel xfce4-panel xfconf dunst xdotool imagemagick x11-utils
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
