#!/usr/bin/env bash
# Installs the Debian 12 packages lustrix needs to build and test. Idempotent.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libyaml-dev nlohmann-json3-dev libfmt-dev
  libboost-dev libboost-system-dev
  libcurl4-openssl-dev zlib1g-dev libzip-dev libbsd-dev libpcre2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  gdb clang libclang-rt-14-dev
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
