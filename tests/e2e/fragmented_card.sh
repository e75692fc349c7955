#!/usr/bin/env bash
# A photo stored in two pieces around another photo, as FAT leaves it after a
# delete and a rewrite: once all are deleted it must still come back whole,
# rebuilt over the sectors the other photo does not take.
#   fragmented_card.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools mdir mshowfat

fixture=$(sample_fixture)
p=$fixture/photos
card=$work/card.img

# 1K clusters on FAT32 want at least 64 Ki clusters.
make_card "$card" 80M "-F 32 -s 2" "$p/IMG_0004.JPG" "$p/SCAN0005.JPG" "$p/IMG_0001.JPG"
# Fill the card to the last cluster, so that the next write starts looking
# from the beginning, then free the filler and SCAN0005: IMG_0003 goes first
# into the hole SCAN0005 left, then on after IMG_0001.
free=$(mdir -i "$card" ::DCIM | awk '/bytes free/ { gsub(/ /, ""); print $0 + 0 }')
truncate -s "$free" "$work/FILL.BIN"
mcopy -i "$card" "$work/FILL.BIN" ::FILL.BIN
mdel -i "$card" ::FILL.BIN ::DCIM/SCAN0005.JPG
mcopy -i "$card" "$p/IMG_0003.JPG" ::DCIM/IMG_0003.JPG
chains=$(mshowfat -i "$card" ::DCIM/IMG_0003.JPG)
[[ $chains =~ \<[0-9]+-[0-9]+\>\ \<[0-9]+-[0-9]+\> ]] ||
  fail "fixture: IMG_0003.JPG is not in two pieces: $chains"
mdel -i "$card" '::DCIM/*.JPG'

mkdir "$work/out"
start=$(date +%s)
run_cli rescue "$card" "$work/out"
expect_rc 0 "rescue of the card with a split photo"
expect_stdout_line "Rescued file 3" "rescue of the card with a split photo"
expect_rescued "$work/out" "$card" "$p" "$fixture/manifest.txt" "$start" \
  IMG_0001.JPG IMG_0003.JPG IMG_0004.JPG
