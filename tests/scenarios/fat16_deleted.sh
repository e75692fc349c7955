#!/usr/bin/env bash
# The whole corpus on a FAT16 volume (4 KiB clusters) made by mkfs.vfat and
# filled by mtools, in three folders, then deleted with mdeltree: the boot
# sector survives and gives the geometry.
#   fat16_deleted.sh CORPUS_DIR WORK_DIR
source "$(dirname "$0")/lib.sh"
need mkfs.vfat mmd mcopy mdeltree mdel

truncate -s 80M "$image"
mkfs.vfat -F 16 -s 8 -S 512 -n FAT16CARD "$image" >/dev/null
mmd -i "$image" ::DCIM ::DCIM/100CORP ::DOCS ::MEDIA
while read -r name; do
  case $name in
    *.jpg | *.bmp | *.png | *.tif | *.gif) dir=DCIM/100CORP ;;
    *.avi | *.wav | *.mp4 | *.3gp | *.mov | *.wmv | *.wma | *.mpg | *.vob | *.ts) dir=MEDIA ;;
    *) dir=DOCS ;;
  esac
  mcopy -i "$image" "$corpus/files/$name" "::$dir/$name"
  placed "$name"
done < <(corpus_files)
mdeltree -i "$image" ::DCIM ::MEDIA
mdel -i "$image" '::DOCS/*'

# The boot sector's geometry: phase = first data sector mod 8.
phase=$(perl -e 'open my $f, "<:raw", $ARGV[0] or die; read $f, my $b, 512;
  my ($res, $fats, $roots, $spf) = unpack("x14 v C v x3 v", $b);
  print +($res + $fats * $spf + int($roots * 32 / 512)) % 8' "$image")
make_manifest 512 8 "$phase"
