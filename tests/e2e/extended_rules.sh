#!/usr/bin/env bash
# The extended rules on a real card: a PNG with the ancillary chunks
# ImageMagick writes, an animated GIF and a WebP, copied onto a FAT16 volume
# by mtools and deleted. The classic rules leave all three, and report as
# they always did; the extended rules bring each back byte-identical, and
# both reports name the rule set and give each file its verdict.
#   extended_rules.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools gif2webp xmllint

files=$work/files
mkdir "$files"
convert -seed 21 -size 120x90 plasma: -set comment 'a day at the sea' "$files/SEA.PNG"
convert -seed 22 -delay 20 -size 64x48 xc:navy plasma: xc:gold -loop 0 "$files/WAVE.GIF"
convert -seed 23 -size 160x120 plasma: -quality 75 "$files/SHELL.WEBP"
image=$work/card.img
make_card "$image" 24M "-F 16 -s 4" "$files/SEA.PNG" "$files/WAVE.GIF" "$files/SHELL.WEBP"
for name in SEA.PNG WAVE.GIF SHELL.WEBP; do mdel -i "$image" "::DCIM/$name"; done

case_name=classic
mkdir "$work/classic" "$work/extended"
run_cli rescue "$image" "$work/classic" --types all
expect_rc 0 "classic rescue"
[[ -z $(rescued_in "$work/classic") ]] || fail "classic rules rescued: $(rescued_in "$work/classic")"
! grep -q 'verdict\|rules=' "$work/classic/snapsalvage-report.xml" || fail "classic report names verdicts"
[[ $(head -1 "$work/classic/snapsalvage-report.csv") == *",note" ]] || fail "classic CSV gained a column"

case_name=extended
run_cli rescue "$image" "$work/extended" --extended --types all
expect_rc 0 "extended rescue"
xmllint --noout "$work/extended/snapsalvage-report.xml" || fail "the report is no XML"
grep -q 'rules="extended"' "$work/extended/snapsalvage-report.xml" || fail "the report does not name the rules"
for name in SEA.PNG WAVE.GIF SHELL.WEBP; do
  found=""
  for got in "$work"/extended/*."${name##*.}"; do
    [[ -f $got ]] && cmp -s "$got" "$files/$name" && found=$got
  done
  [[ -n $found ]] || fail "$name did not come back byte-identical: $(rescued_in "$work/extended")"
  grep -q "^${found##*/},.*,decoded\$" "$work/extended/snapsalvage-report.csv" ||
    fail "$name is not reported as decoded: $(grep "${found##*/}" "$work/extended/snapsalvage-report.csv")"
done
echo "PASS"
