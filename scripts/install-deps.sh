#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# The one list of what a fresh machine needs; apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git mold
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjsoncpp-dev libssl-dev libsqlite3-dev sqlite3 zlib1g-dev
  libboost-dev libboost-system-dev libboost-thread-dev libboost-serialization-dev
  libcurl4-openssl-dev libsodium-dev libzstd-dev liblz4-dev libcrypt-dev libacl1-dev
  python3 python3-cryptography openssl
  net-tools iproute2 libplist-dev btrfs-progs libarchive-dev libarchive-tools
  nats-server libnats-dev
  swift-proxy swift-object swift-container swift-account memcached
  clang libclang-rt-14-dev clang-format-14
  protobuf-compiler libprotobuf-dev python3-protobuf
  qt6-base-dev qt6-l10n-tools xvfb fonts-dejavu-core trayer xdg-utils librsvg2-bin
  dbus-daemon at-spi2-core xdotool libxext-dev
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

# Another install may hold the package locks, on a fresh machine often the system's unattended upgrades:
# wait for them, at most this many seconds in all, instead of failing at once.
lock_wait=${KORVI_APT_LOCK_WAIT:-900}
deadline=$((SECONDS + lock_wait))
lists_lock=/var/lib/apt/lists/lock
dpkg_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock)

# "<command> (pid <pid>)" of a process holding one of the given lock files, or nothing.
lock_holder() {
  $SUDO lslocks --noheadings --raw -o COMMAND,PID,PATH 2> /dev/null |
    awk 'BEGIN { for (i = 1; i < ARGC; ++i) want[ARGV[i]] = 1; ARGC = 1 }
         ($3 in want) { print $1 " (pid " $2 ")"; exit }' "$@"
}

# Returns once no process holds the given lock files; says so every so often while it waits.
# Past the deadline it gives up with apt-get's exit status for a lock it could not take.
wait_for_locks() {
  local holder last_said=-1
  while holder=$(lock_holder "$@") && [ -n "$holder" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "The package lock is still held by $holder after ${lock_wait} s; giving up." >&2
      exit 100
    fi
    if [ "$last_said" -lt 0 ] || [ $((SECONDS - last_said)) -ge 30 ]; then
      echo "Waiting for the package lock held by $holder (at most $((deadline - SECONDS)) s more)..."
      last_said=$SECONDS
    fi
    sleep 1
  done
}

# `apt-get update` does not wait for the lists lock itself.
wait_for_locks "$lists_lock"
$SUDO apt-get update -qq
# apt-get waits for dpkg's locks itself for DPkg::Lock::Timeout seconds, silently at -qq: the first
# look says whom it waits for, and the timeout closes the gap left if another install starts after it.
wait_for_locks "${dpkg_locks[@]}"
$SUDO apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 1)) \
  install -y -qq --no-install-recommends "${missing[@]}"
