#!/usr/bin/env bash
# Installs what is missing, checks the code's layout, then builds and runs
# the whole test suite three ways: the normal build, the engine under the
# address and undefined-behaviour sanitizers, and every fuzz target for a
# bounded time.
#   tools/run_tests.sh [FUZZ_SECONDS_PER_TARGET]   (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install_deps.sh"
"$root/tools/check_format.sh"

"$root/tools/build.sh"
(cd "$root/build" && ctest --output-on-failure -j2)

# The engine and the command line under the sanitizers; the window's tests
# run in the normal build only (the toolkit's own allocations are no finding).
asan=$root/build-asan
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSNAPSALVAGE_WINDOW=OFF -DSNAPSALVAGE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" >/dev/null
ninja -C "$asan"
(cd "$asan" && SNAPSALVAGE_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2)

"$root/tools/run_fuzz.sh" "${1:-20}"
