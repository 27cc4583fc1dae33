#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# The one list of what a fresh machine needs; apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git mold
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjsoncpp-dev libssl-dev libsqlite3-dev sqlite3 zlib1g-dev
  libboost-dev libboost-system-dev libboost-thread-dev libboost-serialization-dev
  libcurl4-openssl-dev libsodium-dev libzstd-dev liblz4-dev libcrypt-dev
  python3 python3-cryptography openssl
  net-tools iproute2 libplist-dev btrfs-progs libarchive-dev libarchive-tools
  nats-server libnats-dev
  swift-proxy swift-object swift-container swift-account memcached
  clang libclang-rt-14-dev clang-format-14
  protobuf-compiler libprotobuf-dev python3-protobuf
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
