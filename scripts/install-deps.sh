#!/usr/bin/env bash
# Installs the Debian 12 packages Quorvel Host needs, one list per purpose:
#   scripts/install-deps.sh            building and running the host (what scripts/run.sh uses)
#   scripts/install-deps.sh --package  that, plus what building the .deb package needs
#   scripts/install-deps.sh --tests    all of the above, plus everything the tests use
#                                      (what scripts/test.sh uses)
#   scripts/install-deps.sh --list [--package | --tests]   prints a list, installs nothing
# Idempotent: packages already present are left alone, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

# ---- build and run -------------------------------------------------------------------------
BUILD_AND_RUN=(
  # the compiler and build tools, and scdoc for the manual page the build makes
  build-essential cmake ninja-build pkg-config scdoc
  # libraries the host links
  libssl-dev nlohmann-json3-dev libutf8proc-dev libglib2.0-dev
  libavahi-client-dev libavahi-core-dev libavahi-common-dev
  libx11-dev libxi-dev libxtst-dev libxkbcommon-dev
  # programs the host runs: notify-send for desktop notifications
  libnotify-bin
  # loaded at run time to read the X server's keymap of our device, and a Wayland
  # compositor's keymap
  libxkbcommon-x11-0 libx11-xcb1 libwayland-client0
)

# ---- the .deb package ----------------------------------------------------------------------
PACKAGE=(
  # the directories of udev, modules-load and user units come from these packages' pkg-config
  # files; dpkg-dev dates the manual page from the changelog
  dpkg-dev systemd udev file
)

# ---- tests ---------------------------------------------------------------------------------
TESTS=(
  # unit tests and benchmarks; clang and its runtime for the libFuzzer targets
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  python3 python3-cryptography python3-zeroconf
  libx11-data x11-xkb-utils x11-xserver-utils xvfb gsettings-desktop-schemas libglib2.0-bin
  dbus-daemon dbus iproute2 strace
  # the device on Debian's own kernel under emulation; typed text judged by libxkbcommon
  qemu-system-x86 linux-image-amd64 busybox-static cpio
  # the desktop's own mDNS responder, run privately by the discovery test
  avahi-daemon
  # the firewall, run privately to check the host's firewalld service
  firewalld
  # the panels and notification daemon users run, and screen and input tools for driving them
  lxqt-panel xfce4-panel xfconf dunst xdotool imagemagick x11-utils
  # a second master keyboard in the X server, and a real GTK 3 application receiving the keys
  xinput python3-gi gir1.2-gtk-3.0
  # a Wayland compositor whose keymap and IPC the host follows, a client that adds a virtual
  # keyboard to its seat, the client library the test's own reader of its keymap links, and
  # the window protocol the test's own focused client is generated from
  sway wtype libwayland-dev wayland-protocols
  # KDE's compositor, whose keyboard layout service the host follows and switches
  kwin-wayland
  # GNOME Shell headless, whose input sources the host follows and switches with the user's
  # own shortcut, and the input method daemon it needs before it records its sources' order
  gnome-shell mutter ibus
  # packaging checks: desktop entries, the manual page, and Debian's own package checker
  desktop-file-utils man-db lintian
)

# The packages of one purpose: "" (build and run), --package or --tests.
select_packages() {
  PACKAGES=("${BUILD_AND_RUN[@]}")
  case "$1" in
    "") ;;
    --package) PACKAGES+=("${PACKAGE[@]}") ;;
    --tests) PACKAGES+=("${PACKAGE[@]}" "${TESTS[@]}") ;;
    *) echo "usage: $0 [--list] [--package | --tests]" >&2; exit 2 ;;
  esac
}

# --list prints the packages of a purpose, one a line, and installs nothing.
if [ "${1:-}" = "--list" ]; then
  select_packages "${2:-}"
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi
select_packages "${1:-}"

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
