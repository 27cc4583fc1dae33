#!/usr/bin/env bash
# Installs what is missing, builds every deliverable in Release and runs the main job
# that exists today (see docs/components.md).
#
#   scripts/run.sh           builds everything, then backs a 1 GiB synthetic disk image up and restores
#                            both of its versions against the local cloud stand-in (KORVI_RUN_SIZE, e.g.
#                            256M, changes the size); then, as root, backs the volumes of a small built-in
#                            Mac up twice through the daemon's image job and checks each restored image
#                            (needs FUSE, loop devices and btrfs); exits non-zero when anything differs
#   scripts/run.sh daemon    builds the daemon and runs it in the foreground until Ctrl-C
#   scripts/run.sh desktop   as root (FUSE, loop devices, btrfs): builds and installs the whole system, then runs it
#                            on a stand-in Mac with the cloud stand-in: the app on $DISPLAY until Ctrl-C, or without a
#                            display, the first run (the sign-in and two backups) walked on a virtual one, a
#                            screenshot of each step saved; KORVI_DESKTOP_FOLDER names the working folder (default
#                            /var/lib/korvi-backup/desktop), which keeps the whole world for the next run: the
#                            stand-in Mac's disk image, snapshots and installation with the daemon's working space
#                            (sign-in, versions, the engine's repository), the cloud and storage stand-ins' objects
#                            and memory; the next run starts signed in and backs up incrementally
# KORVI_JOBS sets the build's parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# ccache keys objects by paths relative to the checkout, so a clone in another folder
# reuses what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

build=${KORVI_BUILD_DIR:-build-release}
jobs=${KORVI_JOBS:-$(nproc)}
# The round trip's driver and the cloud stand-in's driver are test support: the tree has the tests
# configured, but only the deliverables and the driver are built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVI_BUILD_TESTS=ON

if [[ ${1:-} == desktop ]]; then
  cmake --build "$build" -j "$jobs" --target korvi-desktop
  folder=${KORVI_DESKTOP_FOLDER:-/var/lib/korvi-backup/desktop}
  # The program and all it starts are a session of their own, so that Ctrl-C reaches the program alone, which then
  # stops everything in order; a Ctrl-C during that clean-up is passed on and ignored there. A closed terminal
  # (SIGHUP) stops it the same way, instead of leaving it running with no one to see it.
  setsid "$build/ui-agent/korvi-desktop" "$folder" &
  pid=$!
  trap 'kill -INT "$pid" 2>/dev/null || true' INT TERM HUP
  status=0
  while true; do
    if wait "$pid"; then status=0; else status=$?; fi
    kill -0 "$pid" 2>/dev/null || break
  done
  exit "$status"
fi

if [[ ${1:-} == daemon ]]; then
  # The daemon, its worker, the extension, the relay and the notifier as the installer lays them out, and the stand-in
  # Mac's tools: each component's target builds what the component installs (cmake/KorviInstall.cmake).
  components=(daemon kext relay notifier)
  cmake --build "$build" -j "$jobs" --target "${components[@]/#/korvi-component-}" korvi-component-macos-standin
  # This system's defaults: system folders for root, else a folder of the user's own. No
  # connection is configured; the working space keeps what the daemon stored between runs.
  if [[ $(id -u) -eq 0 ]]; then
    state=${KORVI_DAEMON_STATE:-/var/lib/korvi-backup}
    # The daemon's own default (Korvi::daemonSocketPath): every user's programs reach it there.
    socket=${KORVI_DAEMON_SOCKET:-/tmp/tolvern-backupd/backupd.sock}
  else
    state=${KORVI_DAEMON_STATE:-${XDG_STATE_HOME:-$HOME/.local/state}/korvi-backup}
    socket=${KORVI_DAEMON_SOCKET:-$state/daemon.sock}
  fi
  root=$state/platform-root
  mkdir -p "$state/ws"
  # The Mac it runs on is the stand-in world (testing/macos-standin) seeded once with this machine's
  # own facts; its tools come first on PATH and macOS paths sit below the platform root.
  python3 testing/macos-standin/standin/this_machine.py "$state/world" "$root"
  # The components below that root, with the daemon's resources (the system's CA bundle, the disk template and
  # information-level logs; levels of your own go in the working space's service.debug).
  for component in "${components[@]}"; do
    cmake --install "$build" --prefix "$root" --component "$component" >/dev/null
  done
  # The stand-in's tools staged by the same rules, where the console user's programs may run them too.
  cmake --install "$build" --prefix "$state/standin" --component macos-standin >/dev/null
  export KORVI_MACOS_WORLD=$state/world KORVI_PLATFORM_ROOT=$root
  export PATH=$state/standin/bin:$PATH
  echo "Daemon: working space $state/ws, socket $socket, world $state/world, installed below $root; Ctrl-C stops it."
  echo "Ask for its status: python3 scripts/ask-daemon.py $socket get_status"
  exec "$root/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/MacOS/korvibackupdaemon" \
    --working-space "$state/ws" --socket "$socket" --log-stderr
fi

cmake --build "$build" -j "$jobs" --target umbrix-core umbrix-dedup korvi-client korvi-backup-engine \
  korvi-backup-daemon korvi-round-trip korvi-image-round-trip

echo "Built: $(find "$build" -maxdepth 3 -name 'lib*.so*' -type f -printf '%f ')"
echo "Programs: $build/engine/KorviBackupEngine $build/client/korvibackupdaemon (run the daemon: scripts/run.sh daemon)"
echo
status=0
"$build/engine/korvi-round-trip" "${KORVI_RUN_SIZE:-1G}" || status=$?
echo
# The image job copies with the stand-in Mac's tools onto disks the extension's host publishes through
# FUSE on loop devices, and the stand-in's volumes are btrfs: only root may set those up.
if [[ $(id -u) -eq 0 ]]; then
  "$build/client/korvi-image-round-trip" || status=$?
else
  echo "Image backup of the built-in Mac skipped: it needs root (FUSE, loop devices, btrfs mounts)."
fi
exit "$status"
