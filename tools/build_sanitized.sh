#!/usr/bin/env bash
# Configures and builds build-asan/: the engine, the command line and the
# tests under the address and undefined-behaviour sanitizers, compiled by
# clang with the fuzzer's coverage, so that the same objects serve the
# sanitized test run and the libFuzzer targets (tools/run_fuzz.sh). The
# window stays out: the toolkit's own allocations are no finding. Line
# tables are all the sanitizers' reports need of the debug information. The
# tests take their fixtures from the plain build's folder when it has one.
#   tools/build_sanitized.sh [NINJA_TARGET...]      (default: everything)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-asan
# A tree configured by another compiler is made again from nothing.
if [[ -f $build/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
fixtures=()
[[ -d $root/build ]] && fixtures=(-DSNAPSALVAGE_FIXTURE_CACHE="$root/build/fixtures")
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DSNAPSALVAGE_FUZZ=ON -DSNAPSALVAGE_WINDOW=OFF -DSNAPSALVAGE_BENCH=OFF "${fixtures[@]}" \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  >/dev/null
ninja -C "$build" ${BUILD_JOBS:+-j "$BUILD_JOBS"} "$@"
