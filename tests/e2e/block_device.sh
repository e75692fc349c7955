#!/usr/bin/env bash
# The card as a block device, the way a reader presents a real card: the
# photos come back as from the image file, and an output folder on a file
# system of the source device is refused before anything is written.
# Needs root and loop devices; skipped (77) where they are not available.
#   block_device.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

((EUID == 0)) || skip "loop devices need root"
command -v losetup >/dev/null || skip "no losetup"

fixture=$(sample_fixture)
card=$work/card.img
cp --sparse=always "$fixture/card.img" "$card"
before=$(sha256sum "$card" | cut -d' ' -f1)

dev=$(losetup --find --show --read-only "$card" 2>/dev/null) || skip "cannot attach a loop device"
cleanup_steps+=("losetup -d '$dev'")

run_cli info "$dev"
expect_rc 0 "info of the card device"
expect_stdout_line "Total Sectors: $(($(stat -c %s "$card") / 512))" "info of the card device"

mkdir "$work/out"
start=$(date +%s)
run_cli rescue "$dev" "$work/out"
expect_rc 0 "rescue from the card device"
expect_stdout_line "Rescued file 5" "rescue from the card device"
mapfile -t all < <(awk '{ print $2 }' "$fixture/manifest.txt")
expect_rescued "$work/out" "$card" "$fixture/photos" "$fixture/manifest.txt" "$start" "${all[@]}"
[[ $(sha256sum "$card" | cut -d' ' -f1) == "$before" ]] || fail "the card changed during the rescue"

# A source device mounted with the output folder on it. ext4 because this
# kernel may lack vfat; the check is on the device, not the file system.
# Where mounting is not possible the part above still counts.
not_checked() {
  echo "NOTE: output on the source device not checked: $*"
  exit 0
}
command -v mkfs.ext4 >/dev/null || not_checked "no mkfs.ext4"
truncate -s 16M "$work/mounted.img"
mkfs.ext4 -q "$work/mounted.img"
mounted_dev=$(losetup --find --show "$work/mounted.img" 2>/dev/null) || not_checked "cannot attach a second loop device"
cleanup_steps+=("losetup -d '$mounted_dev'")
mkdir "$work/mnt"
mount "$mounted_dev" "$work/mnt" 2>/dev/null || not_checked "cannot mount a loop device here"
cleanup_steps+=("umount '$work/mnt'")
mkdir "$work/mnt/out"
run_cli rescue "$mounted_dev" "$work/mnt/out"
expect_rc 6 "output folder on the source device"
[[ -s $work/err.txt ]] || fail "output folder on the source device: no message on stderr"
[[ -z $(ls -A "$work/mnt/out") ]] || fail "the refused rescue wrote onto the source device"
