#!/usr/bin/env bash
# The main job: the sample card whose photos were all deleted gives every
# photo back, byte for byte, and the card image is never written.
#   rescue_sample.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
mapfile -t all < <(awk '{ print $2 }' "$fixture/manifest.txt")
[[ ${#all[@]} -eq 5 ]] || fail "fixture: expected 5 photos in the manifest, got ${#all[@]}"

# A copy keeps a faulty run from spoiling the cached card for later tests.
card=$work/card.img
cp --sparse=always "$fixture/card.img" "$card"
before=$(sha256sum "$card" | cut -d' ' -f1)

mkdir "$work/out"
start=$(date +%s)
run_cli rescue "$card" "$work/out"
expect_rc 0 "rescue of the sample card"
expect_stdout_line "Rescued file 5" "rescue of the sample card"
expect_rescued "$work/out" "$card" "$fixture/photos" "$fixture/manifest.txt" "$start" "${all[@]}"
[[ $(sha256sum "$card" | cut -d' ' -f1) == "$before" ]] || fail "the card image changed during the rescue"

# The image itself sits in the output folder under the name the first photo
# would be saved as: that photo must be skipped, not written over the source.
first=$(photo_offsets "$card" "$fixture/photos/${all[0]}" | cut -d' ' -f1)
mkdir "$work/out2"
trap_card=$work/out2/$(sector_name "$first")
mv "$card" "$trap_card"
start=$(date +%s)
run_cli rescue "$trap_card" "$work/out2"
# The photo that would replace the image is not written, and the end says so.
expect_rc 14 "rescue into the folder holding the image"
expect_stdout_line "Files that could not be written: 1" "rescue into the folder holding the image"
[[ $(sha256sum "$trap_card" | cut -d' ' -f1) == "$before" ]] ||
  fail "rescue wrote a photo over the source image that shares its output name"
expect_stdout_line "Rescued file 4" "rescue into the folder holding the image"
mv "$trap_card" "$card"
expect_rescued "$work/out2" "$card" "$fixture/photos" "$fixture/manifest.txt" "$start" "${all[@]:1}"
