#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kivo need.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++
  clang
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev
  libre2-dev libprotobuf-dev protobuf-compiler
  libqrencode-dev libpng-dev libarchive-dev libutf8proc-dev libfmt-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev googletest
  bash dash procps coreutils
)
if [ "${KIVO_WITH_BROWSER:-0}" = "1" ]; then
  packages+=(chromium fonts-noto-cjk nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian on some machines; accept them when present.
if [ "${KIVO_WITH_BROWSER:-0}" = "1" ] && command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
