#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need
# (zenity: the file dialog that asks for the ROM when none is given).
# Idempotent: asks apt only for what is missing, and updates the lists once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libxxhash-dev libboost-context-dev
  valgrind gdb
  clang libclang-rt-14-dev clang-format
  binutils-m68k-linux-gnu binutils-z80
  xvfb xauth xdotool libx11-dev libgl1-mesa-dri
  zenity
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "[setup] installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
