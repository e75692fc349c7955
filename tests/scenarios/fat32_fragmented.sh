#!/usr/bin/env bash
# A FAT32 card (1 KiB clusters) used the way a full card is: files written by
# mtools until little room is left, some deleted, more written, then all
# deleted. mtools allocates from the FSInfo hint, so the second round fills
# the end of the card, wraps to its start and fills the holes one after the
# other, splitting files over holes. Each file's outcome follows from the
# rules (the manifest works it out from the real cluster chains):
#   short.mpg      starts in the last free clusters and wraps to the first
#                  hole: its walk runs off the end of the card (lost; the
#                  program writes what it walked)
#   payload.msi    split over holes 1 and 2 around progressive.jpg, which is
#                  rescued first (higher start): the fragments follow each
#                  other over free sectors (exact)
#   mpeg4_pcm.mov  split over holes 2 and 3 around license.txt (noise, never
#                  claimed): lost
#   mpeg4_mp2.avi  split over holes 3 and 4 around still.gif (recognised, not
#                  rescued, never claimed): lost
#   exif_thumbnail.jpg  whole inside hole 4 (exact)
#   stored.zip     split over holes 4 and 5 around rgb24.bmp (rescued first):
#                  exact
#   faststart.mp4  whole inside hole 5 (exact)
#   lzw_be.tif     deleted in the first round in a hole the second round
#                  never reached (exact)
# and the first round's deleted files under the second round's are gone.
#   fat32_fragmented.sh CORPUS_DIR WORK_DIR
source "$(dirname "$0")/lib.sh"
need mkfs.vfat mmd mcopy mdel mdeltree mshowfat mdir

truncate -s 66M "$image"
mkfs.vfat -F 32 -s 2 -S 512 -n FRAGMENTS "$image" >/dev/null
mmd -i "$image" ::DCIM
copy() { # name...
  local name
  for name in "$@"; do mcopy -i "$image" "$corpus/files/$name" "::DCIM/$name"; done
}
free_clusters() {
  mdir -i "$image" ::DCIM | awk '/bytes free/ { gsub(/ /, "", $0); sub(/bytesfree/, ""); print int($0 / 1024) }'
}

# Round one: a filler of noise, then files and holes-to-be in turn.
noise_bytes $((20 * 1048576)) 7 >"$scenario_dir/filler1.bin"
mcopy -i "$image" "$scenario_dir/filler1.bin" ::DCIM/FILLER1.BIN
round1=(exif_dated.jpg mpeg4_pcm.avi progressive.jpg deflated.zip license.txt palette8.bmp still.gif
  random_large.bin rgb24.bmp big_streams.ole lines.txt large.jpg)
copy "${round1[@]}"
# Leave about 150 clusters free at the end of the card (8 spare for the
# directory's growth), past a hole the second round never reaches.
late=(lzw_be.tif plain_le.tif)
room=$(($(free_clusters) - 150 - 8))
for name in "${late[@]}"; do room=$((room - ($(file_size "$name") + 1023) / 1024)); done
noise_bytes $((room * 1024)) 8 >"$scenario_dir/filler2.bin"
mcopy -i "$image" "$scenario_dir/filler2.bin" ::DCIM/FILLER2.BIN
copy "${late[@]}"
for name in "${round1[@]}" "${late[@]}"; do fat_chains "$image" "::DCIM/$name" >>"$placement"; done
mdel -i "$image" ::DCIM/mpeg4_pcm.avi ::DCIM/deflated.zip ::DCIM/palette8.bmp ::DCIM/random_large.bin \
  ::DCIM/big_streams.ole ::DCIM/lzw_be.tif

# Round two.
round2=(short.mpg payload.msi mpeg4_pcm.mov mpeg4_mp2.avi exif_thumbnail.jpg stored.zip faststart.mp4)
copy "${round2[@]}"
for name in "${round2[@]}"; do fat_chains "$image" "::DCIM/$name" >>"$placement"; done
mdeltree -i "$image" ::DCIM
rm "$scenario_dir/filler1.bin" "$scenario_dir/filler2.bin"

phase=$(perl -e 'open my $f, "<:raw", $ARGV[0] or die; read $f, my $b, 512;
  my ($res, $fats, $spf) = unpack("x14 v C x19 V", $b);
  print +($res + $fats * $spf) % 2' "$image")
make_manifest 512 2 "$phase"

# The cases above must hold: a corpus whose sizes moved would silently test
# something else.
expect_case() { # name expectation fragments
  local got fragments
  got=$(awk -F'\t' -v n="$1" '$1 == n { print $5 }' "$scenario_dir/manifest.tsv")
  fragments=$(awk -v n="$1" '$1 == n { print NF - 1 }' "$placement" | tail -n 1)
  [[ $got == "$2" && $fragments == "$3" ]] ||
    die "fixture drift: $1 is $got in $fragments fragments, meant $2 in $3"
}
expect_case short.mpg lost 2
expect_case payload.msi exact 2
expect_case mpeg4_pcm.mov lost 2
expect_case mpeg4_mp2.avi lost 2
expect_case exif_thumbnail.jpg exact 1
expect_case stored.zip exact 2
expect_case faststart.mp4 exact 1
expect_case lzw_be.tif exact 1
expect_case progressive.jpg exact 1
