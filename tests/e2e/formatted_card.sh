#!/usr/bin/env bash
# A card quick-formatted over its photos: the file system is new, the photo
# data is all still there and comes back.
#   formatted_card.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
mapfile -t all < <(awk '{ print $2 }' "$fixture/manifest.txt")
photos=("${all[@]/#/$fixture/photos/}")
card=$work/card.img

formatted_case() { # description first_format second_format rescue_option...
  case_name=$1
  local first=$2 second=$3 out start
  shift 3
  make_card "$card" 80M "$first" "${photos[@]}"
  # shellcheck disable=SC2086 # the option list is meant to split
  mkfs.vfat $second "$card" >/dev/null
  out=$(mktemp -d "$work/out.XXXX")
  start=$(date +%s)
  run_cli rescue "$card" "$out" --reason formatted "$@"
  expect_rc 0 "rescue"
  expect_stdout_line "Rescued file ${#all[@]}" "rescue"
  expect_rescued "$out" "$card" "$fixture/photos" "$fixture/manifest.txt" "$start" "${all[@]}"
  case_name=""
}

# The same format again, as a camera does: the new boot sector is FAT32 like
# the old one, and the defaults fit.
formatted_case "FAT32 formatted again" "-F 32 -s 2" "-F 32 -s 2"
run_cli info "$card"
grep -q '^detected: FAT32, 512 bytes per sector, 2 sectors per cluster' "$work/out.txt" ||
  fail "the formatted card is not seen as FAT32 with 1K clusters
$(last_output)"

# Formatted as FAT16 with 2K clusters over a FAT32 card with 1K clusters: the
# user names the previous file system and cluster size.
formatted_case "FAT32 formatted as FAT16" "-F 32 -s 2" "-F 16 -s 4" --fs fat32 --cluster 1K
