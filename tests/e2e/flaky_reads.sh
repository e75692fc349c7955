#!/usr/bin/env bash
# A drive whose reads fail now and then and succeed when asked again (a worn
# card, a loose cable): every photo still comes back whole, and the run
# never passes for a clean one: it counts the reads that needed a retry,
# names how many files the failures touched, and ends with exit code 17.
#   flaky_reads.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools cc

fixture=$(sample_fixture)
mapfile -t all < <(awk '{ print $2 }' "$fixture/manifest.txt")
cc -shared -fPIC -O1 -o "$work/flaky_reads.so" "$src_dir/tests/e2e/support/flaky_reads.c" -ldl ||
  fail "cannot build the flaky-read shim"
source_image=$work/card.img
cp --sparse=always "$fixture/card.img" "$source_image"

for how in FLAKY_READS_EVERY=2 FLAKY_READS_EVERY=3 FLAKY_READS_PERCENT=5; do
  case_name=$how
  out=$work/out-${how#*=}-${how%%=*}
  mkdir "$out"
  start=$(date +%s)
  rc=0
  # Under the sanitizers the shim is loaded before their runtime, which they
  # only warn about: it intercepts nothing they need.
  env "$how" FLAKY_READS_PATH="$source_image" LD_PRELOAD="$work/flaky_reads.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$cli" rescue "$source_image" "$out" >"$work/out.txt" 2>"$work/err.txt" || rc=$?
  expect_rc 17 "rescue"
  expect_rescued "$out" "$source_image" "$fixture/photos" "$fixture/manifest.txt" "$start" "${all[@]}"
  grep -q "^Reads that succeeded only when retried: [1-9]" "$work/out.txt" ||
    fail "the retries are not counted
$(last_output)"
  # Every other read failing fails single sectors inside the photos too.
  if [[ $how == FLAKY_READS_EVERY=2 ]]; then
    grep -q "^Files that may be affected by read errors: [1-9]" "$work/out.txt" ||
      fail "the files the failures touched are not counted
$(last_output)"
  fi
  grep -q "<snapsalvage:read_retries>[1-9]" "$out/snapsalvage-report.xml" ||
    fail "the report does not count the retries"
done

# The same card read without faults is a clean run.
case_name="no faults"
out=$work/out-clean
mkdir "$out"
run_cli rescue "$source_image" "$out"
expect_rc 0 "rescue"
! grep -q "retried\|read_retries" "$work/out.txt" "$out/snapsalvage-report.xml" ||
  fail "a clean run mentions retries"
echo "PASS"
