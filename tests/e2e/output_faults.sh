#!/usr/bin/env bash
# An output folder that stops taking files mid-rescue: the rescue goes on,
# no file that was not written whole is counted or left under a rescued name,
# and the end says how many could not be written.
#   output_faults.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
mkdir "$work/out"
# A 150 KiB file-size limit: the two larger photos (181 KB and 262 KB) cannot
# be written, the three smaller ones can.
rc=0
(ulimit -f 150; exec "$cli" rescue "$fixture/card.img" "$work/out") >"$work/out.txt" 2>"$work/err.txt" || rc=$?
expect_rc 14 "rescue into a folder that refuses large files"
expect_stdout_line "Rescued file 3" "rescue into a folder that refuses large files"
expect_stdout_line "Files that could not be written: 2" "rescue into a folder that refuses large files"
(($(rescued_in "$work/out" | wc -l) == 3)) || fail "expected 3 files, found: $(rescued_in "$work/out")"
for f in $(rescued_in "$work/out"); do
  f=$work/out/$f
  grep -q "^$(sha256sum "$f" | cut -d' ' -f1) " "$fixture/manifest.txt" ||
    fail "${f##*/} is not one of the photos, whole"
done
