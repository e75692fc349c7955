#!/usr/bin/env bash
# Makes a FAT32 card image holding a few real photos, then deletes them, as a
# camera card looks after an accidental "delete all". Writes the image and a
# manifest of the photos (sha256, name, shooting time) for checking a rescue.
#
#   tools/make_sample_image.sh OUTPUT_DIR
#
# OUTPUT_DIR receives card.img, photos/ (the originals) and manifest.txt.
set -euo pipefail
out=${1:?usage: make_sample_image.sh OUTPUT_DIR}
# Photos left from an earlier run would slip into the card and the manifest.
rm -rf "$out/photos"
mkdir -p "$out/photos"
cd "$out"
export TZ=UTC
# mkfs.vfat lives in sbin, which a non-root PATH may lack.
export PATH="$PATH:/usr/sbin:/sbin"

for tool in convert exiftool mkfs.vfat mcopy mdel; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# Plasma noise compresses like a real photograph: entropy-coded data of some
# size, with every kind of byte in it.
make_photo() { # name size seed
  convert -seed "$3" -size "$2" plasma:fractal -quality 90 "photos/$1"
}
make_photo IMG_0001.JPG 640x480 1
make_photo IMG_0002.JPG 800x600 2
make_photo IMG_0003.JPG 1024x768 3
make_photo IMG_0004.JPG 640x480 4
make_photo SCAN0005.JPG 500x400 5

# Camera-like EXIF: a shooting time in DateTimeOriginal; IMG_0002 also carries
# an EXIF thumbnail; SCAN0005 stays a plain JFIF file with no time at all.
exiftool -q -overwrite_original -DateTimeOriginal='2019:07:14 10:21:33' -Make=Snapsalvage -Model=Sample photos/IMG_0001.JPG
convert -seed 9 -size 160x120 plasma:fractal photos/thumb.jpg
exiftool -q -overwrite_original -DateTimeOriginal='2020:02:29 18:05:10' '-ThumbnailImage<=photos/thumb.jpg' photos/IMG_0002.JPG
rm photos/thumb.jpg
exiftool -q -overwrite_original -DateTimeOriginal='2021:12:24 08:00:00' photos/IMG_0003.JPG
exiftool -q -overwrite_original -DateTimeOriginal='2008:05:31 23:59:59' photos/IMG_0004.JPG

rm -f card.img
truncate -s 80M card.img
mkfs.vfat -F 32 -s 2 -S 512 -n SAMPLECARD card.img >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i card.img ::DCIM
for f in photos/*.JPG; do mcopy -i card.img "$f" "::DCIM/$(basename "$f")"; done
mdel -i card.img '::DCIM/*.JPG'

: > manifest.txt
for f in photos/*.JPG; do
  when=$(exiftool -s3 -d '%Y-%m-%d %H:%M:%S' -DateTimeOriginal "$f")
  echo "$(sha256sum "$f" | cut -d' ' -f1) $(basename "$f") ${when:--}" >> manifest.txt
done
