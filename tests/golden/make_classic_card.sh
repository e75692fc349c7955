#!/usr/bin/env bash
# Makes the card the classic rules' stored outcome is taken on: a FAT16
# volume holding files of every kind the program knows (most of them
# deleted), the public samples of camera formats, and the pictures only the
# extended rules rescue (HEIC, AVIF, WebP, GIF, PNG with ancillary chunks),
# whose starts the classic rules must go on treating as they always did.
# The image is kept in the repository, compressed, so that the stored
# outcome does not depend on the tools' versions: this script only records
# how it was made.
#   tests/golden/make_classic_card.sh CORPUS_DIR SAMPLES_DIR OUT.img
set -euo pipefail
corpus=${1:?usage: make_classic_card.sh CORPUS_DIR SAMPLES_DIR OUT.img}
samples=${2:?}
out=${3:?}
export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1 PATH="$PATH:/usr/sbin:/sbin"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=$work/files
mkdir "$files"
for name in jfif_small.jpg thumbnail_size.jpg exif_dated.jpg dated_1985.jpg no_app_marker.jpg \
  palette.png v5_header.bmp still.gif animated.gif h264_aac.mp4 h264_aac.mov h264.3gp tone.wma \
  short_mono.wav h264.ts minimal.msi picture.docx small.xlsx mszip.cab linearized.pdf \
  ghostscript.pdf random_small.bin license.txt; do
  cp "$corpus/$name" "$files/"
done
cp "$samples"/exiftool-* "$samples"/rarfile-rar3-subdirs.rar "$samples"/rarfile-rar5-crc.rar "$files/"
convert -seed 31 -size 200x150 plasma:fractal "$work/p.jpg"
exiftool -q -overwrite_original -DateTimeOriginal='2022:03:04 05:06:07' "$work/p.jpg"
heif-enc -q 50 -t 48 -o "$files/phone.heic" "$work/p.jpg" >/dev/null
ffmpeg -nostdin -v error -i "$work/p.jpg" -c:v libaom-av1 -still-picture 1 -cpu-used 8 \
  "$files/still.avif"
cwebp -quiet -q 70 "$work/p.jpg" -o "$files/lossy.webp"
convert -seed 32 -size 120x90 plasma: -set comment 'a comment' "$files/ancillary.png"
rm -f "$out"
truncate -s 24M "$out"
mkfs.vfat -F 16 -s 4 -i 5A5A0001 "$out" >/dev/null
mmd -i "$out" ::DCIM
n=0
for f in "$files"/*; do
  mcopy -i "$out" "$f" "::DCIM/$(printf 'F%03d' "$n").${f##*.}"
  n=$((n + 1))
done
# Two thirds deleted, as after a user's mistake; the rest stay listed.
n=0
for f in "$files"/*; do
  ((n % 3 == 2)) || mdel -i "$out" "::DCIM/$(printf 'F%03d' "$n").${f##*.}"
  n=$((n + 1))
done
