#!/usr/bin/env bash
# The whole corpus on an exFAT volume made by exfatprogs' mkfs.exfat, then
# quick-formatted again by mkfs.exfat: the new boot sector holds nothing of
# the files, so the rescue runs as "Formatted" with the previous file system
# exFAT, whose default cluster size for the volume is 4 KiB; the vote finds
# the cluster phase.
#
# No Debian tool writes a file into an exFAT image without mounting it. When
# a loop device and FUSE are at hand, the exFAT FUSE driver (exfat-fuse)
# writes the files; otherwise they are laid with dd where a fresh volume's
# allocator puts them: one after the other, each from a cluster start, from
# the first cluster after the root directory.
#   exfat_formatted.sh CORPUS_DIR WORK_DIR
source "$(dirname "$0")/lib.sh"
need mkfs.exfat

truncate -s 80M "$image"
mkfs.exfat -c 4K -L CORPUS "$image" >/dev/null

fill_by_driver() {
  command -v mount.exfat-fuse >/dev/null && command -v losetup >/dev/null && [[ -c /dev/fuse ]] || return 1
  local loop mnt=$scenario_dir/mnt status=0
  mkdir -p "$mnt"
  loop=$(losetup -f --show "$image" 2>/dev/null) || return 1
  if mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1; then
    mkdir "$mnt/DCIM"
    while read -r name; do
      cp "$corpus/files/$name" "$mnt/DCIM/$name" || status=1
    done < <(corpus_files)
    umount "$mnt" || status=1
  else
    status=1
  fi
  losetup -d "$loop"
  rmdir "$mnt"
  return $status
}

fill_by_dd() {
  local at name
  # Byte offset of the first cluster after the bitmap, the up-case table and
  # the root directory, and the cluster size.
  read -r at cluster < <(ground_truth exfat-free "$image")
  while read -r name; do
    dd if="$corpus/files/$name" of="$image" bs=1M seek="$at" oflag=seek_bytes conv=notrunc status=none
    at=$((at + ($(file_size "$name") + cluster - 1) / cluster * cluster))
  done < <(corpus_files)
}

if fill_by_driver; then
  echo "exFAT filled by the exfat-fuse driver on a loop device"
else
  echo "exFAT filled without a driver (no loop device or FUSE here): files laid by dd from the first free cluster"
  mkfs.exfat -c 4K -L CORPUS "$image" >/dev/null
  fill_by_dd
fi
while read -r name; do placed "$name"; done < <(corpus_files)
mkfs.exfat -c 4K -L FORMATTED "$image" >/dev/null

option --reason formatted --fs exfat
heap=$(perl -e 'open my $f, "<:raw", $ARGV[0] or die; read $f, my $b, 512;
  print unpack("x88 V", $b)' "$image")
make_manifest 512 8 $((heap % 8)) --vote
