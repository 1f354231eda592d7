#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running or testing Corvanta needs and that are
# not installed yet. Usage: scripts/deps.sh [build|run|test]
set -euo pipefail

mode="${1:-build}"

packages=(
  g++ cmake ninja-build pkg-config gettext
  libfmt-dev libexpected-dev libspdlog-dev libsqlite3-dev libglib2.0-dev libsodium-dev
  libcurl4-openssl-dev libgtk-4-dev libadwaita-1-dev libyaml-cpp-dev
)
if [ "$mode" = run ] || [ "$mode" = test ]; then
  # script (bsdutils) gives the key commands a terminal; pgrep (procps), fuser (psmisc),
  # mountpoint and umount (util-linux) and fusermount3 (fuse3) detach snapshot mounts; gdbus
  # (libglib2.0-bin) lets scripts/run.sh ask whether the service already runs.
  packages+=(dbus-daemon bsdutils procps psmisc util-linux fuse3 libglib2.0-bin)
  # The icon theme the desktop program's icon table is checked against (Adwaita 43 on Debian 12).
  packages+=(adwaita-icon-theme)
  # The release check loads libcurl when it runs (the programs do not link it); the headers above
  # bring it along, and a machine that only runs the programs needs it named.
  packages+=(libcurl4)
fi
if [ "$mode" = test ]; then
  packages+=(libgtest-dev libgmock-dev clang libclang-rt-14-dev libglib2.0-bin util-linux python3)
  # clang-format and its clang-format-diff (a Python script) check the formatting of changed lines.
  packages+=(clang-format)
  # universal-ctags lists the file-local names scripts/check-unity.py compares across joined files.
  packages+=(universal-ctags)
  # The desktop program's widget tests run on a virtual X server; the screen reader's suite reads
  # names over an accessibility bus of its own (at-spi2-core's bus launcher and registry).
  packages+=(xvfb xauth at-spi2-core)
  # The colour emoji font a Debian 12 GNOME desktop has (through gnome-characters), so the
  # pictures and widget tests draw the release-notes party popper as users see it.
  packages+=(fonts-noto-color-emoji)
  # desktop-file-validate checks the installed applications-menu entry; xwininfo (x11-utils)
  # reads the class of the window the installed program opens.
  packages+=(desktop-file-utils x11-utils)
  # A second YAML reader (YAML 1.1) that the profile file tests check the written documents with.
  packages+=(python3-yaml)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
