#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers on) and runs each for a bounded time over its seed corpus.
#   tools/run_fuzz.sh [SECONDS_PER_TARGET]      (default 20; a long run: 3600)
# Crashes and hangs (a run of more than 10 s) stop that target with the
# input saved as build-fuzz/crash-* or timeout-*; the other targets still
# run, so that one fault does not hide another, and the script then fails.
# FUZZ_JOBS limits the build's parallel jobs (FUZZ_JOBS=1 on a shared
# machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSNAPSALVAGE_FUZZ=ON -DSNAPSALVAGE_TESTS=OFF -DSNAPSALVAGE_BENCH=OFF -DSNAPSALVAGE_WINDOW=OFF >/dev/null
ninja -C "$build" ${FUZZ_JOBS:+-j "$FUZZ_JOBS"} classify_fuzz boot_sector_fuzz exif_fuzz data_file_fuzz carver_fuzz \
  validator_fuzz
"$root/fuzz/make_seeds.sh" "$build/seeds"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$build"
passed=0
failed=()
for target in classify_fuzz boot_sector_fuzz exif_fuzz data_file_fuzz carver_fuzz validator_fuzz; do
  mkdir -p "corpus/$target"
  echo "== $target, ${seconds}s"
  # The signatures and field values each target compares against; random
  # mutation alone seldom spells them.
  dict=()
  case $target in
    carver_fuzz|classify_fuzz) dict=(-dict="$root/fuzz/carver.dict") ;;
    boot_sector_fuzz) dict=(-dict="$root/fuzz/boot_sector.dict") ;;
    exif_fuzz) dict=(-dict="$root/fuzz/exif.dict") ;;
  esac
  # The validator's decoders are other projects' libraries, run in a process
  # that is replaced every few hundred files: what they leak is theirs and
  # ends with that process; a crash or a hang there is still a finding.
  leaks=1
  [[ $target == validator_fuzz ]] && leaks=0
  rc=0
  ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1 "./fuzz/$target" "corpus/$target" "seeds/$target" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=3072 -max_len=1048576 -print_final_stats=1 >"$target.log" 2>&1 || rc=$?
  grep -E "^#[0-9]+[[:space:]]+DONE|^(stat::number_of_executed_units|stat::peak_rss_mb|SUMMARY)|ERROR" "$target.log" || true
  if ((rc != 0)); then
    tail -40 "$target.log" >&2
    echo "$target failed" >&2
    failed+=("$target")
  else
    passed=$((passed + 1))
  fi
done
echo "fuzzing: $passed passed, ${#failed[@]} failed${failed[*]:+ (${failed[*]})}"
((${#failed[@]} == 0))
