#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info): everything,
# unless SNAPSALVAGE_UNIT_TESTS=OFF or SNAPSALVAGE_BENCH=OFF leave the unit
# tests or the benchmarks out of this build (the next build without them
# puts them back).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSNAPSALVAGE_UNIT_TESTS="${SNAPSALVAGE_UNIT_TESTS:-ON}" -DSNAPSALVAGE_BENCH="${SNAPSALVAGE_BENCH:-ON}" >/dev/null
ninja -C "$root/build" "$@"
