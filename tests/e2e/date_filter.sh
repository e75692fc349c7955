#!/usr/bin/env bash
# The shooting-date filter: which photos come back for a date range, with and
# without undated ones, and where the range ends fall to the second.
#   date_filter.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
card=$fixture/card.img

run_case() { # description expected_names_csv option...
  local what=$1 names=$2 out start
  shift 2
  case_name=$what
  out=$(mktemp -d "$work/out.XXXX")
  start=$(date +%s)
  run_cli rescue "$card" "$out" "$@"
  expect_rc 0 "rescue"
  local -a expected=()
  [[ -z $names ]] || IFS=, read -ra expected <<<"$names"
  expect_stdout_line "Rescued file ${#expected[@]}" "rescue"
  expect_rescued "$out" "$card" "$photos" "$manifest" "$start" "${expected[@]}"
}

# The sample card: shot 2019-07-14, 2020-02-29, 2021-12-24, 2008-05-31, and
# SCAN0005 without a time.
photos=$fixture/photos manifest=$fixture/manifest.txt
run_case "2019-2020, undated no" IMG_0001.JPG,IMG_0002.JPG \
  --from 2019-01-01 --to 2020-12-31 --undated no
run_case "2019-2020, undated yes" IMG_0001.JPG,IMG_0002.JPG,SCAN0005.JPG \
  --from 2019-01-01 --to 2020-12-31 --undated yes
# No lower bound lets an undated photo through even with --undated no.
run_case "no lower bound, undated no" IMG_0001.JPG,IMG_0002.JPG,IMG_0003.JPG,IMG_0004.JPG,SCAN0005.JPG \
  --from "" --undated no

# A card of photos shot right at the edges: a second either side of the range
# ends, and either side of the years a file time can hold (1980-2099).
mkdir "$work/edge"
photos=$work/edge manifest=$work/edge/manifest.txt
: >"$manifest"
edge_photo() { # name "YYYY:MM:DD hh:mm:ss" or "" for none; all differ in content
  cp "$fixture/photos/IMG_0004.JPG" "$photos/$1"
  exiftool -q -overwrite_original -all= "$photos/$1"
  if [[ -n $2 ]]; then
    exiftool -q -overwrite_original -DateTimeOriginal="$2" -ImageUniqueID="$1" "$photos/$1"
  else
    exiftool -q -overwrite_original -Comment="$1" "$photos/$1"
  fi
  local when=-
  [[ -z $2 ]] || when="${2:0:4}-${2:5:2}-${2:8:2} ${2:11}"
  echo "$(sha256sum "$photos/$1" | cut -d' ' -f1) $1 $when" >>"$manifest"
}
edge_photo BEFORE.JPG "2018:12:31 23:59:59"
edge_photo FIRST.JPG "2019:01:01 00:00:00"
edge_photo LAST.JPG "2020:12:31 23:59:59"
edge_photo AFTER.JPG "2021:01:01 00:00:00"
edge_photo NOTIME.JPG ""
edge_photo PRE1980.JPG "1979:12:31 23:59:59"
edge_photo FROM1980.JPG "1980:01:01 00:00:01"
edge_photo END2099.JPG "2099:12:31 23:59:59"
edge_photo Y2100.JPG "2100:01:01 00:00:00"
card=$work/edge.img
make_card "$card" 24M "-F 16 -s 4" "$photos"/*.JPG
mdel -i "$card" '::DCIM/*.JPG'

run_case "edge card, 2019-2020" FIRST.JPG,LAST.JPG \
  --from 2019-01-01 --to 2020-12-31 --undated no
# Open ends take every year an EXIF time may hold; outside 1980-2099 the file
# keeps its write time.
run_case "edge card, no limits" \
  BEFORE.JPG,FIRST.JPG,LAST.JPG,AFTER.JPG,NOTIME.JPG,PRE1980.JPG,FROM1980.JPG,END2099.JPG,Y2100.JPG \
  --from "" --to "" --undated no
run_case "edge card, default range" \
  BEFORE.JPG,FIRST.JPG,LAST.JPG,AFTER.JPG,NOTIME.JPG,END2099.JPG
