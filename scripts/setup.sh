#!/usr/bin/env bash
# Installs every build and test dependency. Idempotent and quick when all is present.
set -euo pipefail

need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

pkgs=(g++ cmake make googletest libgtest-dev libgmock-dev libbenchmark-dev
      gcc-multilib g++-multilib libsqlite3-dev nlohmann-json3-dev
      tar coreutils util-linux iproute2 libtcl8.6:i386 tcl8.6-dev tzdata
      clang libclang-rt-14-dev)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "$need_i386" = 1 ] || [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  [ "$need_i386" = 1 ] && $SUDO dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
