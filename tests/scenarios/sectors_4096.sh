#!/usr/bin/env bash
# The whole corpus on a FAT16 volume whose boot sector says 4096 bytes per
# sector (mkfs.vfat -S 4096, 8 KiB clusters), filled by mtools, then deleted:
# the scan, the carvers and the names work in sectors of 4096 bytes.
#   sectors_4096.sh CORPUS_DIR WORK_DIR
source "$(dirname "$0")/lib.sh"
need mkfs.vfat mmd mcopy mdel

truncate -s 80M "$image"
mkfs.vfat -F 16 -S 4096 -s 2 -n BIGSECTORS "$image" >/dev/null
mmd -i "$image" ::DCIM
while read -r name; do
  mcopy -i "$image" "$corpus/files/$name" "::DCIM/$name"
  placed "$name"
done < <(corpus_files)
mdel -i "$image" '::DCIM/*'

phase=$(perl -e 'open my $f, "<:raw", $ARGV[0] or die; read $f, my $b, 512;
  my ($bps, $spc, $res, $fats, $roots, $spf) = unpack("x11 v C v C v x3 v", $b);
  die "not 4096 bytes per sector\n" unless $bps == 4096;
  print +($res + $fats * $spf + int($roots * 32 / $bps)) % $spc' "$image")
make_manifest 4096 2 "$phase"
