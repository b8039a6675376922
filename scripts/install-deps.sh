#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the main job need.
# Installs only what is missing; safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libengine-gost-openssl
  pcscd libpcsclite-dev vsmartcard-vpcd python3-pyscard
  softhsm2 opensc libp11-kit-dev
  qt6-base-dev libgl-dev xvfb xauth imagemagick
  libcurl4-openssl-dev python3-aiosmtpd
  at-spi2-core python3-pyatspi xdotool x11-utils dbus
  clang libclang-rt-14-dev ccache lld
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
