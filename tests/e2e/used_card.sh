#!/usr/bin/env bash
# A card used for a while (filled, a third deleted, filled again, three
# rounds, all deleted: tools/make_used_card.sh) holds photos in several
# pieces around older ones. Whatever the rules make of them, no picture whose
# decode warns of corrupt data is called rescued: under the classic rules it
# is written as found but marked damaged in both reports and counted apart;
# under the extended rules the output folder holds only pictures that decode
# cleanly (verdict decoded), and the broken ones go to damaged/.
#   used_card.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools mshowfat mdeltree openssl mogrify

fixture=$(cached_fixture "$src_dir/tools/make_used_card.sh" used-card)
card=$fixture/card.img

# The pictures of a folder that libjpeg decodes through corrupt data, one
# path a line. One convert a file (within a run it says a warning once,
# whichever file repeats it), each decoded at an eighth: every coefficient
# is still read.
warned_in() { # folder
  local f said
  for f in "$1"/*.JPG; do
    said=$(convert -define jpeg:size=64x64 "$f" null: 2>&1) || true
    if grep -qE 'Corrupt JPEG data|Premature end of JPEG file' <<<"$said"; then echo "$f"; fi
  done
}
warns() { # file
  grep -qxF -- "$1" <<<"$warned"
}

# The CSV row of a rescued file: name,type,first sector,size,sha256,time,
# fragments,note[,verdict].
csv_row() { # out name
  grep -F "$2," "$1/snapsalvage-report.csv" | head -n 1
}

fragmented=$(awk 'NF > 2' "$fixture/chains.txt" | wc -l)
photos=$(wc -l <"$fixture/chains.txt")
echo "the card: $photos photos written, $fragmented of them in more than one piece"
((fragmented > 0)) || fail "fixture drift: no photo lies in pieces"

# Classic rules.
mkdir "$work/classic"
run_cli rescue "$card" "$work/classic" --types jpg
expect_rc 0 "classic rescue of the used card"
rescued=0 damaged=0 identical=0
warned=$(warned_in "$work/classic")
for f in "$work/classic"/*.JPG; do
  name=$(basename "$f")
  row=$(csv_row "$work/classic" "$name")
  note=$(cut -d, -f8 <<<"$row")
  if warns "$f"; then
    [[ $note == *damaged* ]] || fail "classic: $name decodes with warnings but is not marked damaged: $row"
    grep -q "<filename>$name</filename>" "$work/classic/snapsalvage-report.xml" ||
      fail "classic: $name missing from the XML report"
    damaged=$((damaged + 1))
  else
    [[ $note != *damaged* ]] || fail "classic: $name decodes cleanly but is marked damaged"
    rescued=$((rescued + 1))
  fi
  grep -q "^$(sha256sum "$f" | cut -d' ' -f1) " "$fixture/manifest.txt" && identical=$((identical + 1))
done
# Previews and thumbnails aside, every file the count names decodes cleanly.
expect_stdout_line "Rescued file $rescued" "classic rescue of the used card"
if ((damaged > 0)); then
  expect_stdout_line "Damaged files written, not counted as rescued: $damaged" \
    "classic rescue of the used card"
fi
echo "classic: $rescued rescued ($identical byte-identical to a photo), $damaged damaged"
((damaged > 0)) || fail "fixture drift: the classic rules met no damaged photo"

# Extended rules.
mkdir "$work/extended"
run_cli rescue "$card" "$work/extended" --extended --types jpg
expect_rc 0 "extended rescue of the used card"
rescued=0 identical=0 reassembled=0 wrong=0
warned=$(warned_in "$work/extended")
for f in "$work/extended"/*.JPG; do
  name=$(basename "$f")
  row=$(csv_row "$work/extended" "$name")
  ! warns "$f" || fail "extended: $name in the output folder decodes with warnings: $row"
  [[ $(cut -d, -f9 <<<"$row") == decoded ]] || fail "extended: $name is not decoded: $row"
  rescued=$((rescued + 1))
  same=0
  grep -q "^$(sha256sum "$f" | cut -d' ' -f1) " "$fixture/manifest.txt" && same=1
  identical=$((identical + same))
  # A picture rebuilt from pieces must be the photo itself, byte for byte.
  if [[ $(cut -d, -f8 <<<"$row") == *fragments=* ]]; then
    reassembled=$((reassembled + 1))
    ((same)) || { wrong=$((wrong + 1)); echo "wrong reassembly: $row"; }
  fi
done
broken=0
for f in "$work/extended"/damaged/*.JPG; do
  [[ -e $f ]] || continue
  row=$(csv_row "$work/extended" "damaged/$(basename "$f")")
  verdict=$(cut -d, -f9 <<<"$row")
  [[ $verdict == partial || $verdict == damaged ]] || fail "extended: damaged/$(basename "$f") is $verdict"
  broken=$((broken + 1))
done
echo "extended: $rescued rescued ($identical byte-identical to a photo, $reassembled reassembled" \
  "from pieces, $wrong wrongly), $broken in damaged/"
((wrong == 0)) || fail "extended: $wrong pictures reassembled from pieces of other files"
# This card's photos in pieces that the search brings back (BENCHMARKS.md):
# fewer means a fault, or a card that no longer is the one measured.
((reassembled >= 6)) || fail "extended: only $reassembled photos reassembled from pieces"
expect_stdout_line "Rescued file $rescued" "extended rescue of the used card"
