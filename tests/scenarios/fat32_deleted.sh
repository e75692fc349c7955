#!/usr/bin/env bash
# The whole corpus on a FAT32 volume (1 KiB clusters) made by mkfs.vfat and
# filled by mtools, largest file first, then deleted with mdel: the boot
# sector survives and gives the geometry.
#   fat32_deleted.sh CORPUS_DIR WORK_DIR
source "$(dirname "$0")/lib.sh"
need mkfs.vfat mmd mcopy mdel

truncate -s 80M "$image"
mkfs.vfat -F 32 -s 2 -S 512 -n FAT32CARD "$image" >/dev/null
mmd -i "$image" ::DCIM
while read -r name; do
  mcopy -i "$image" "$corpus/files/$name" "::DCIM/$name"
  placed "$name"
done < <(corpus_files | while read -r n; do echo "$(file_size "$n") $n"; done | sort -rn | cut -d' ' -f2)
mdel -i "$image" '::DCIM/*'

phase=$(perl -e 'open my $f, "<:raw", $ARGV[0] or die; read $f, my $b, 512;
  my ($res, $fats, $spf) = unpack("x14 v C x19 V", $b);
  print +($res + $fats * $spf) % 2' "$image")
make_manifest 512 2 "$phase"
