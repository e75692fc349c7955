#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitized tree (tools/build_sanitized.sh:
# clang, address and undefined-behaviour sanitizers) and runs each for a
# bounded time over its seed corpus, as many at once as there are cores.
#   tools/run_fuzz.sh [SECONDS_PER_TARGET]      (default 20; a long run: 3600)
# Crashes and hangs (a run of more than 10 s) stop that target with the
# input saved as build-asan/crash-* or timeout-*; the other targets still
# run, so that one fault does not hide another, and the script then fails.
# BUILD_JOBS limits the build's parallel jobs and FUZZ_JOBS the targets run
# at once (1 on a shared machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=$root/build-asan
targets=(classify_fuzz boot_sector_fuzz exif_fuzz data_file_fuzz carver_fuzz validator_fuzz)
"$root/tools/build_sanitized.sh" "${targets[@]}" format_samples
"$root/fuzz/make_seeds.sh" "$build/seeds"
cd "$build"

fuzz() { # target: its log in TARGET.log, its exit code in TARGET.rc
  local target=$1 dict=() leaks=1 rc=0
  mkdir -p "corpus/$target"
  # The signatures and field values each target compares against; random
  # mutation alone seldom spells them.
  case $target in
    carver_fuzz|classify_fuzz) dict=(-dict="$root/fuzz/carver.dict") ;;
    boot_sector_fuzz) dict=(-dict="$root/fuzz/boot_sector.dict") ;;
    exif_fuzz) dict=(-dict="$root/fuzz/exif.dict") ;;
  esac
  # The validator's decoders are other projects' libraries, run in a process
  # that is replaced every few hundred files: what they leak is theirs and
  # ends with that process; a crash or a hang there is still a finding.
  [[ $target == validator_fuzz ]] && leaks=0
  # Inputs that once crashed or hung a target run first, every time.
  local regressions=()
  [[ -d $root/fuzz/regressions/$target ]] && regressions=("$root/fuzz/regressions/$target")
  ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "./fuzz/$target" "corpus/$target" "seeds/$target" "${regressions[@]}" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=3072 -max_len=1048576 -print_final_stats=1 >"$target.log" 2>&1 || rc=$?
  echo "$rc" >"$target.rc"
}

jobs_at_once=${FUZZ_JOBS:-$(nproc)}
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_at_once)); do wait -n || true; done
  fuzz "$target" &
done
wait

passed=0
failed=()
for target in "${targets[@]}"; do
  echo "== $target, ${seconds}s"
  grep -E "^#[0-9]+[[:space:]]+DONE|^(stat::number_of_executed_units|stat::peak_rss_mb|SUMMARY)|ERROR" "$target.log" || true
  if [[ $(cat "$target.rc") != 0 ]]; then
    tail -40 "$target.log" >&2
    echo "$target failed" >&2
    failed+=("$target")
  else
    passed=$((passed + 1))
  fi
done
echo "fuzzing: $passed passed, ${#failed[@]} failed${failed[*]:+ (${failed[*]})}"
((${#failed[@]} == 0))
