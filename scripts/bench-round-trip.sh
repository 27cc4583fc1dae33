#!/usr/bin/env bash
# The engine's round trip beside restic and borg on the same synthetic disk image, from a Release
# build; prints one Markdown table (the README's). restic and borgbackup are installed with apt-get
# when missing and this user can; without them the engine is reported alone.
#
#   scripts/bench-round-trip.sh [SIZE]...  SIZE as 1G (default), 256M, ...; with several sizes (1G 2G 4G) the
#                                          peers run beside the first, and a last table gives the engine's peak
#                                          memory per step at each size and its growth per GiB
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
peers=()
for p in restic borgbackup; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || peers+=("$p")
done
if [[ ${#peers[@]} -gt 0 ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get install -y "${peers[@]}" || echo "could not install ${peers[*]}"
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo apt-get install -y "${peers[@]}" || echo "could not install ${peers[*]}"
  else
    echo "${peers[*]} missing and not installable here: the engine is measured alone"
  fi
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${KORVI_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVI_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)" --target engine_round_trip_bench

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB," \
  "$(. /etc/os-release && echo "$PRETTY_NAME"), $(findmnt -no FSTYPE -T "${TMPDIR:-/tmp}") temporary folder"
"$build/engine/engine_round_trip_bench" "${@:-1G}"
