#!/usr/bin/env bash
# Bitmaps, PNG pictures and TIFF-structured raw files on a card whose files
# were deleted come back byte-identical under their own extensions, dated raw
# files with their shooting time; with a type unticked nothing of it is
# written, yet its sectors stay claimed so no other file takes them.
#   image_types.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

files=$work/files
mkdir -p "$files"
convert -seed 5 -size 96x64 plasma: -type TrueColor BMP3:"$files/pic24.bmp"
convert -seed 6 -size 96x64 plasma: -colors 200 -compress RLE BMP3:"$files/pic8rle.bmp"
# Only the chunks a rescued PNG may hold.
convert -seed 4 -size 64x48 plasma: -strip -define png:include-chunk=none "$files/plain.png"
convert -seed 7 -size 120x80 plasma: -compress none "$files/dated.tif"
exiftool -q -overwrite_original -DateTimeOriginal='2015:03:04 05:06:08' "$files/dated.tif"
# A real TIFF from public test data, where the checkout has it beside it.
cp "$src_dir/../shared/samples/exiftool-ExifTool.tif" "$files/sample.tif" 2>/dev/null || true

card=$work/card.img
make_card "$card" 80M "-F 32 -s 2 -S 512" "$files"/*
mdel -i "$card" '::DCIM/*'

# Expected name of each file: its first sector in base 26 and its extension.
declare -A expected
while read -r offset path; do
  name=$(sector_name "$offset")
  case $path in
    *.bmp) ext=BMP ;; *.png) ext=PNG ;; *.tif) ext=RAW ;;
  esac
  expected[$path]=${name%.JPG}.$ext
done < <(photo_offsets "$card" "$files"/*)

mkdir "$work/out"
run_cli rescue "$card" "$work/out" --types jpg,bmp,png,raw
expect_rc 0 "rescue of bitmaps, PNG and raw files"
for path in "${!expected[@]}"; do
  got=$work/out/${expected[$path]}
  [[ -f $got ]] || fail "${path##*/} was not rescued as ${expected[$path]}
$(rescued_in "$work/out")"
  cmp -s "$path" "$got" || fail "${path##*/} came back different"
done
(($(rescued_in "$work/out" | wc -l) == ${#expected[@]})) || fail "unexpected files: $(rescued_in "$work/out")"
dated=$work/out/${expected[$files/dated.tif]}
[[ $(date -u -r "$dated" '+%F %T') == "2015-03-04 05:06:08" ]] ||
  fail "the dated TIFF has time $(date -u -r "$dated" '+%F %T')"

# Types not chosen: nothing written, no crash, and their sectors are not
# offered to other carvers.
mkdir "$work/none"
run_cli rescue "$card" "$work/none" --types jpg
expect_rc 0 "rescue with only JPG chosen"
[[ -z $(rescued_in "$work/none") ]] || fail "files written for types not chosen: $(rescued_in "$work/none")"
