#!/usr/bin/env bash
# Installs what is missing, checks the code's layout, then builds and runs
# the whole test suite three ways: the normal build (the window tests and
# the end-to-end tests whose point is the plain build), the engine under the
# address and undefined-behaviour sanitizers (every unit test, and every
# other end-to-end test), and every fuzz target for a bounded time. Each
# test runs once, in the build where it can find the most: the normal build
# here leaves out the unit tests and the benchmarks, which tools/build.sh
# builds. The fixtures the first run makes (tool-made files, the corpus,
# the scenario images, the sample card) are kept in build/fixtures and serve
# every later one.
#   tools/run_tests.sh [FUZZ_SECONDS_PER_TARGET]   (default 20)
# The fast tier alone: tools/build.sh && (cd build && ctest -L fast -j2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install_deps.sh"
"$root/tools/check_format.sh"

SNAPSALVAGE_UNIT_TESTS=OFF SNAPSALVAGE_BENCH=OFF "$root/tools/build.sh"
# The engine and the command line under the sanitizers, built by clang with
# the fuzzer's coverage (the same objects then serve the fuzz targets). It
# builds while the plain build's tests run, at a lower priority: the tests
# keep the cores they need and the build takes what they leave idle.
nice -n 15 "$root/tools/build_sanitized.sh" >"$root/build/sanitized-build.log" 2>&1 &
sanitized_build=$!
tests=0
(cd "$root/build" && ctest --output-on-failure -j2 -L 'window|plain') || tests=$?
built=0
wait "$sanitized_build" || built=$?
if ((built != 0)); then
  tail -n 60 "$root/build/sanitized-build.log" >&2
  echo "the sanitized build failed (build/sanitized-build.log)" >&2
fi
((tests == 0 && built == 0))

# The fuzz targets' seeds are made by real tools meanwhile, at a lower
# priority, into the cache the fuzz run looks in first.
nice -n 15 "$root/fuzz/make_seeds.sh" "$root/build-asan/seeds" >"$root/build-asan/seeds.log" 2>&1 &
seeds=$!
(cd "$root/build-asan" && SNAPSALVAGE_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j2 -LE plain)

wait "$seeds" || { cat "$root/build-asan/seeds.log" >&2; exit 1; }
"$root/tools/run_fuzz.sh" "${1:-20}"
