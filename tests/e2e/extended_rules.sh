#!/usr/bin/env bash
# The extended rules on a real card: a PNG with the ancillary chunks
# ImageMagick writes, an animated GIF, a WebP, a dated HEIC with a thumbnail
# (heif-enc), an AVIF (ffmpeg's AV1 encoder) and a camera's CR3 whose
# picture data its publisher stripped, copied onto a FAT16 volume by mtools
# and deleted. The classic rules leave the pictures, take the ISO media
# starts for MP4s as they always did, and report as before; the extended
# rules bring each back byte-identical, and both reports name the rule set
# and give each file its verdict: decoded, or structure for the CR3.
#   extended_rules.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools gif2webp xmllint heif-enc exiftool

files=$work/files
mkdir "$files"
convert -seed 21 -size 120x90 plasma: -set comment 'a day at the sea' "$files/SEA.PNG"
convert -seed 22 -delay 20 -size 64x48 xc:navy plasma: xc:gold -loop 0 "$files/WAVE.GIF"
convert -seed 23 -size 160x120 plasma: -quality 75 "$files/SHELL.WEBP"
convert -seed 24 -size 320x240 plasma:fractal "$work/dune.jpg"
exiftool -q -overwrite_original -DateTimeOriginal='2021:08:09 10:11:12' "$work/dune.jpg"
heif-enc -q 60 -t 64 -o "$files/DUNE.HEIC" "$work/dune.jpg" >/dev/null
ffmpeg -nostdin -v error -i "$work/dune.jpg" -c:v libaom-av1 -still-picture 1 -cpu-used 8 \
  "$files/DUNE.AVIF"
cr3=$src_dir/../shared/samples/exiftool-CanonRaw.cr3
[[ -f $cr3 ]] || cr3=/work/shared/samples/exiftool-CanonRaw.cr3
[[ -f $cr3 ]] || skip "no CR3 sample"
cp "$cr3" "$files/IMG_0001.CR3"
names=(SEA.PNG WAVE.GIF SHELL.WEBP DUNE.HEIC DUNE.AVIF IMG_0001.CR3)
image=$work/card.img
make_card "$image" 24M "-F 16 -s 4" "${names[@]/#/$files/}"
for name in "${names[@]}"; do mdel -i "$image" "::DCIM/$name"; done

case_name=classic
mkdir "$work/classic" "$work/extended"
run_cli rescue "$image" "$work/classic" --types all
expect_rc 0 "classic rescue"
[[ -z $(rescued_in "$work/classic" | grep -v '\.MP4$') ]] ||
  fail "classic rules rescued: $(rescued_in "$work/classic")"
found=""
for got in "$work"/classic/*.MP4; do cmp -s "$got" "$files/IMG_0001.CR3" && found=$got; done
[[ -n $found ]] || fail "the classic rules no longer walk the CR3 as ISO media"
! grep -q 'verdict\|rules=' "$work/classic/snapsalvage-report.xml" || fail "classic report names verdicts"
[[ $(head -1 "$work/classic/snapsalvage-report.csv") == *",note" ]] || fail "classic CSV gained a column"

case_name=extended
run_cli rescue "$image" "$work/extended" --extended --types all
expect_rc 0 "extended rescue"
xmllint --noout "$work/extended/snapsalvage-report.xml" || fail "the report is no XML"
grep -q 'rules="extended"' "$work/extended/snapsalvage-report.xml" || fail "the report does not name the rules"
verdict_of() { # name
  case $1 in *.CR3) echo structure ;; *) echo decoded ;; esac
}
for name in "${names[@]}"; do
  found=""
  for got in "$work"/extended/*."${name##*.}"; do
    [[ -f $got ]] && cmp -s "$got" "$files/$name" && found=$got
  done
  [[ -n $found ]] || fail "$name did not come back byte-identical: $(rescued_in "$work/extended")"
  verdict=$(verdict_of "$name")
  grep -q "^${found##*/},.*,$verdict\$" "$work/extended/snapsalvage-report.csv" ||
    fail "$name is not reported as $verdict: $(grep "${found##*/}" "$work/extended/snapsalvage-report.csv")"
done
# The shooting times of the HEIC's EXIF item and of the CR3's EXIF box.
for pair in DUNE.HEIC:"2021-08-09 10:11" IMG_0001.CR3:"2018-02-21 12:08"; do
  name=${pair%%:*}
  got=$(for f in "$work"/extended/*."${name##*.}"; do cmp -s "$f" "$files/$name" && echo "$f"; done)
  [[ $(date -r "$got" '+%Y-%m-%d %H:%M') == "${pair#*:}" ]] ||
    fail "$name carries the time $(date -r "$got" '+%Y-%m-%d %H:%M:%S')"
done
echo "PASS"
