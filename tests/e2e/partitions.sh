#!/usr/bin/env bash
# Whole disks, as dd copies them: an MBR with two primaries and a logical
# partition, and a GPT with two partitions. info lists the partitions with
# their file systems; a rescue of --partition 2 brings back the photos deleted
# from partition 2 alone, under names counted from the disk start, with that
# partition's own geometry.
#   partitions.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools sfdisk sgdisk mkfs.exfat mmd

fixture=$(sample_fixture)
p=$fixture/photos
disk=$work/mbr.img

# Formats a FAT16 volume at a sector of the disk and puts photos in its DCIM.
fat_at() { # image first_sector kib spc photo...
  local image=$1 first=$2 kib=$3 spc=$4 photo
  shift 4
  mkfs.vfat -F 16 -s "$spc" --offset "$first" "$image" "$kib" >/dev/null 2>&1
  mmd -i "$image@@$((first * 512))" ::DCIM
  for photo in "$@"; do mcopy -i "$image@@$((first * 512))" "$photo" "::DCIM/${photo##*/}"; done
}

case_name="MBR disk"
truncate -s 128M "$disk"
sfdisk -q "$disk" <<'EOF'
label: dos
start=2048, size=32768, type=6
start=34816, size=65536, type=6
start=100352, type=5
start=102400, size=20480, type=6
EOF
# Partition 1 with 2 KiB clusters, partition 2 with 4 KiB: the rescue of 2
# must use its own.
fat_at "$disk" 2048 16384 4 "$p/IMG_0001.JPG" "$p/IMG_0002.JPG"
fat_at "$disk" 34816 32768 8 "$p/IMG_0003.JPG" "$p/IMG_0004.JPG" "$p/SCAN0005.JPG"
fat_at "$disk" 102400 10240 4
mdel -i "$disk@@$((2048 * 512))" '::DCIM/*.JPG'
mdel -i "$disk@@$((34816 * 512))" '::DCIM/*.JPG'

run_cli info "$disk"
expect_rc 0 "info"
expect_stdout_line "partition table: MBR, 512 bytes per sector" "info"
expect_stdout_line "partition 1: first sector 2048, 32768 sectors, 16.0 MiB, type 06, file system FAT" "info"
expect_stdout_line "partition 2: first sector 34816, 65536 sectors, 32.0 MiB, type 06, file system FAT" "info"
expect_stdout_line "partition 3: first sector 100352, 161792 sectors, 79.0 MiB, type 05, file system OTHER" "info"
expect_stdout_line "partition 5: first sector 102400, 20480 sectors, 10.0 MiB, type 06, file system FAT" "info"
# The disk itself is scanned as before: no boot sector at its start.
expect_stdout_line "detected: OTHER, 512 bytes per sector, 1 sectors per cluster, cluster phase -1, last sector 262143" "info"

run_cli info "$disk" --partition 2
expect_rc 0 "info --partition 2"
expect_stdout_line "Total Sectors: 65536" "info --partition 2"
grep -qx 'active: FAT, 512 bytes per sector, 8 sectors per cluster, cluster phase [0-7], last sector 100351' \
  "$work/out.txt" || fail "partition 2's geometry
$(last_output)"

out=$work/out-p2
mkdir "$out"
start=$(date +%s)
run_cli rescue "$disk" "$out" --partition 2
expect_rc 0 "rescue --partition 2"
grep -q 'sectors per cluster: 8$' "$work/out.txt" || fail "the rescue did not use 4 KiB clusters
$(last_output)"
# expect_rescued names the files by their offset in the whole disk and
# refuses anything else in the folder: nothing from partition 1 comes back.
expect_rescued "$out" "$disk" "$p" "$fixture/manifest.txt" "$start" \
  IMG_0003.JPG IMG_0004.JPG SCAN0005.JPG
grep -q 'first_sector="34816" last_sector="100351"' "$out/snapsalvage-report.xml" ||
  fail "the report does not give the partition's range"

case_name="refusals"
run_cli rescue "$disk" "$work" --partition 4
expect_rc 21 "no partition 4"
grep -qF "has no partition 4 (its partitions: 1, 2, 3, 5)" "$work/err.txt" ||
  fail "no partition 4: $(last_output)"
run_cli rescue "$disk" "$work" --partition 2 --first 2048
expect_rc 9 "--first before partition 2"
grep -qF "inside partition 2: sectors 34816 to 100351" "$work/err.txt" ||
  fail "--first outside: $(last_output)"
run_cli view "$disk" 100352 --partition 2
expect_rc 9 "view past partition 2"
run_cli view "$disk" 34816 --partition 2
expect_rc 0 "view partition 2's boot sector"
run_cli rescue "$disk" "$work" --partition 0
expect_rc 1 "--partition 0"
run_cli info "$fixture/card.img" --partition 1
expect_rc 21 "a card without a table"
grep -qF "has no partition table" "$work/err.txt" || fail "no table: $(last_output)"
# A volume without a table lists nothing more than before.
run_cli info "$fixture/card.img"
expect_rc 0 "info on a plain card"
! grep -q '^partition' "$work/out.txt" || fail "a plain card lists partitions: $(last_output)"

case_name="GPT disk"
disk=$work/gpt.img
truncate -s 128M "$disk"
sgdisk -o -n 1:2048:+48M -t 1:0700 -n 2:0:+48M -t 2:0700 "$disk" >/dev/null
truncate -s 48M "$work/exfat.img"
mkfs.exfat "$work/exfat.img" >/dev/null
dd if="$work/exfat.img" of="$disk" bs=512 seek=2048 conv=notrunc status=none
fat_at "$disk" 100352 49152 8 "$p/IMG_0001.JPG"
run_cli info "$disk"
expect_rc 0 "info"
expect_stdout_line "partition table: GPT, 512 bytes per sector" "info"
expect_stdout_line "partition 1: first sector 2048, 98304 sectors, 48.0 MiB, type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, file system exFAT" "info"
expect_stdout_line "partition 2: first sector 100352, 98304 sectors, 48.0 MiB, type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, file system FAT" "info"
out=$work/out-gpt
mkdir "$out"
start=$(date +%s)
run_cli rescue "$disk" "$out" --partition 2
expect_rc 0 "rescue --partition 2"
expect_rescued "$out" "$disk" "$p" "$fixture/manifest.txt" "$start" IMG_0001.JPG
echo "OK"
