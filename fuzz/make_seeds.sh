#!/usr/bin/env bash
# Seed corpora for the fuzz targets, made from real files by real tools:
# the fuzzers start from inputs that reach deep into each format.
#   fuzz/make_seeds.sh OUTPUT_DIR
set -euo pipefail
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
[[ -f $out/.done ]] && exit 0
rm -rf "$out"
mkdir -p "$out"/{classify_fuzz,boot_sector_fuzz,exif_fuzz,data_file_fuzz,carver_fuzz}
files=$out/files
mkdir -p "$files"
have() { command -v "$1" >/dev/null; }

if have convert; then
  convert -seed 1 -size 64x48 plasma: "$files/plain.jpg"
  convert -seed 2 -size 64x48 plasma: -interlace Plane "$files/progressive.jpg"
  convert -seed 3 -size 40x30 plasma: -type TrueColor BMP3:"$files/pic.bmp"
  convert -seed 4 -size 40x30 plasma: -colors 100 -compress RLE BMP3:"$files/rle.bmp"
  convert -seed 5 -size 40x30 plasma: -strip -define png:include-chunk=none "$files/pic.png"
  convert -seed 6 -size 40x30 plasma: -compress none "$files/pic.tif"
  if have exiftool; then
    cp "$files/plain.jpg" "$files/dated.jpg"
    exiftool -q -overwrite_original -DateTimeOriginal='2019:07:14 10:21:33' "$files/dated.jpg"
    exiftool -q -overwrite_original -DateTimeOriginal='2015:03:04 05:06:08' "$files/pic.tif"
  fi
fi
if have ffmpeg; then
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=0.3:size=64x48:rate=5 -y "$files/clip.avi" || true
  ffmpeg -loglevel error -f lavfi -i sine=duration=0.2 -y "$files/tone.wav" || true
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=0.3:size=64x48:rate=5 -y "$files/clip.mp4" || true
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=0.3:size=64x48:rate=5 -c:v wmv2 -f asf -y "$files/clip.wmv" || true
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=0.3:size=64x48:rate=25 -c:v mpeg1video -f mpeg -y "$files/clip.mpg" || true
fi
have zip && (cd "$files" && zip -q archive.zip pic.bmp pic.png)
have gcab && (cd "$files" && gcab -c archive.cab pic.bmp)
cp "$root"/../shared/samples/* "$files/" 2>/dev/null || true
rm -f "$files"/*.md

for f in "$files"/*; do
  name=${f##*/}
  head -c 512 "$f" > "$out/classify_fuzz/$name"
  head -c 65536 "$f" > "$out/exif_fuzz/$name"
done
# The carver target's first byte picks the carver by the file's type code
# (its index in the fuzz target's table), the second sets every type chosen.
index_of() {
  case $1 in
    *.jpg|*.jpeg) echo 0 ;; *.bmp) echo 2 ;; *.png) echo 3 ;; *.tif|*.cr2) echo 4 ;;
    *.x3f) echo 5 ;; *.raf) echo 6 ;; *.avi|*.wav) echo 7 ;; *.mp4) echo 9 ;; *.wmv) echo 11 ;;
    *.mpg) echo 12 ;; *.zip) echo 14 ;; *.rar) echo 17 ;; *.cab) echo 18 ;; *) echo 0 ;;
  esac
}
for f in "$files"/*; do
  [[ $(stat -c %s "$f") -le 1000000 ]] || continue
  { printf "\\x$(printf %02x "$(index_of "$f")")\\x80"; cat "$f"; } > "$out/carver_fuzz/${f##*/}"
done
for fat in 12 16 32; do
  img=$out/fat$fat.img
  truncate -s $((fat == 32 ? 34 : 8))M "$img"
  mkfs.vfat -F $fat "$img" >/dev/null 2>&1 && head -c 4096 "$img" > "$out/boot_sector_fuzz/fat$fat" || true
  rm -f "$img"
done
[[ -f $root/build/Snapsalvage.dll ]] && cp "$root/build/Snapsalvage.dll" "$out/data_file_fuzz/" || true
printf 'seed' > "$out/data_file_fuzz/plain"
touch "$out/.done"
