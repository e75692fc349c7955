#!/usr/bin/env bash
# The report written beside the rescued files: DFXML that an XML tool
# accepts and a CSV of the same rows, listing exactly the files written with
# their SHA-256 and the runs of the source they came from; a scan-only run
# writes no rescued file and lists the same files.
#   report.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools xmllint mdir mshowfat
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3) || fail "missing python3"

fixture=$(sample_fixture)
p=$fixture/photos

# One line per fileobject: name size sha256 type shooting-time runs, the runs
# as file_offset:img_offset:len joined by '+', the SHA-256 of the bytes
# those runs hold in the image and "truncated" or "-"; then "mode M" and
# "source S".
report_rows() { # image xml
  "$python" - "$1" "$2" <<'EOF'
import hashlib, sys, xml.etree.ElementTree as ET
ns = {"d": "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML",
      "s": "urn:snapsalvage:report:1"}
image, report = sys.argv[1], ET.parse(sys.argv[2]).getroot()
with open(image, "rb") as f:
    data = f.read()
for fo in report.findall("d:fileobject", ns):
    runs, gathered, expected_offset = [], hashlib.sha256(), 0
    for run in fo.findall("d:byte_runs/d:byte_run", ns):
        off, img, n = (int(run.get(k)) for k in ("offset", "img_offset", "len"))
        assert off == expected_offset and run.get("file_offset") == run.get("offset"), "runs out of order"
        expected_offset += n
        gathered.update(data[img:img + n])
        runs.append(f"{off}:{img}:{n}")
    digest = fo.find("d:hashdigest", ns)
    assert digest.get("type") == "sha256"
    shot = fo.findtext("s:shooting_time", "-", ns).replace("T", " ")
    print(fo.findtext("d:filename", "", ns), fo.findtext("d:filesize", "", ns), digest.text,
          fo.findtext("s:type", "", ns), shot.replace(" ", "_"), "+".join(runs) or "-",
          gathered.hexdigest(), "truncated" if fo.findtext("s:truncated", "0", ns) == "1" else "-")
print("mode", report.find("s:scan", ns).get("mode"))
print("source", report.findtext("d:source/d:image_filename", "", ns))
EOF
}

# The fileobject lines of report_rows output.
file_rows() { # rows
  grep -v '^mode \|^source ' "$1" || true
}

# Checks OUT against its report: well-formed XML, one fileobject per rescued
# file and nothing else, each with its size and SHA-256, runs that gather the
# very same bytes from IMAGE, and CSV rows saying the same.
check_report() { # out image
  local out=$1 image=$2 xml=$1/snapsalvage-report.xml csv=$1/snapsalvage-report.csv
  [[ -f $xml && -f $csv ]] || fail "no report in $out: $(ls "$out")"
  xmllint --noout "$xml" 2>"$work/xmllint.txt" || fail "the report is not well-formed XML: $(cat "$work/xmllint.txt")"
  report_rows "$image" "$xml" >"$work/rows.txt" || fail "cannot read the report"
  local listed written name size sha type shot runs gathered note
  listed=$(file_rows "$work/rows.txt" | cut -d' ' -f1 | sort)
  written=$(cd "$out" && ls | grep -v '^snapsalvage-report\.' | sort || true)
  [[ $listed == "$written" ]] || fail "the report lists
$listed
but the folder holds
$written"
  while read -r name size sha type shot runs gathered note; do
    [[ $name == mode || $name == source ]] && continue
    [[ $(stat -c %s "$out/$name") == "$size" ]] || fail "$name: filesize $size, the file has $(stat -c %s "$out/$name")"
    [[ $(sha256sum "$out/$name" | cut -d' ' -f1) == "$sha" ]] || fail "$name: sha256 in the report is not the file's"
    [[ $gathered == "$sha" ]] || fail "$name: its byte runs ($runs) do not hold the file's bytes"
    [[ $type == "${name##*.}" ]] || fail "$name: type $type"
  done <"$work/rows.txt"
  csv_matches_rows "$csv"
}

# The CSV has a header and then the report's rows, in the same order.
csv_matches_rows() { # csv
  local expected
  expected=$(file_rows "$work/rows.txt" | while read -r name size sha type shot runs gathered note; do
    local first="" count=0
    if [[ $runs != - ]]; then
      first=$(($(cut -d: -f2 <<<"${runs%%+*}") / 512))
      count=$(tr '+' '\n' <<<"$runs" | wc -l)
    fi
    [[ $shot == - ]] && shot="" || shot=${shot/_/ }
    [[ $note == - ]] && note=""
    echo "$name,$type,$first,$size,$sha,$shot,$count,$note"
  done)
  [[ $(head -n1 "$1") == "name,type,first sector,size,sha256,shooting time,fragments,note" ]] ||
    fail "CSV header: $(head -n1 "$1")"
  [[ $(tail -n +2 "$1") == "$expected" ]] || fail "the CSV rows differ from the XML
csv:
$(tail -n +2 "$1")
xml:
$expected"
}

case_name="sample card"
mkdir "$work/out"
run_cli rescue "$fixture/card.img" "$work/out"
expect_rc 0 "rescue of the sample card"
check_report "$work/out" "$fixture/card.img"
grep -qx "mode rescue" "$work/rows.txt" || fail "mode: $(grep '^mode' "$work/rows.txt")"
(($(file_rows "$work/rows.txt" | wc -l) == 5)) || fail "expected 5 files: $(cat "$work/rows.txt")"
# Every photo lies in one piece where the file system put it, and carries its
# shooting time when it has one.
while read -r offset path; do
  name=$(sector_name "$offset")
  read -r _ size _ _ shot runs _ <<<"$(grep "^$name " "$work/rows.txt")"
  [[ $runs == "0:$offset:$(stat -c %s "$path")" ]] || fail "$name: runs $runs, expected one run at $offset"
  when=$(awk -v n="${path##*/}" '$2 == n { print $3 "_" $4 }' "$fixture/manifest.txt")
  [[ ${when%_} == "$shot" ]] || fail "$name: shooting time $shot, expected ${when%_}"
done < <(photo_offsets "$fixture/card.img" "$p"/*.JPG)
total=0
for f in "$p"/*.JPG; do total=$((total + $(stat -c %s "$f"))); done
grep -qE "^ +JPG +5 +$total\$" "$work/out.txt" || fail "no JPG line of 5 files, $total bytes in the summary
$(last_output)"
grep -qE "^ +total +5 +$total\$" "$work/out.txt" || fail "no total line in the summary
$(last_output)"
expect_stdout_line "report: $work/out/snapsalvage-report.xml, $work/out/snapsalvage-report.csv" "rescue of the sample card"

case_name="fragmented photo"
card=$work/card.img
make_split_card "$card" "$p"
mkdir "$work/split"
run_cli rescue "$card" "$work/split"
expect_rc 0 "rescue of the card with a split photo"
check_report "$work/split" "$card"
cp "$work/rows.txt" "$work/split-rows.txt"
sha3=$(awk '$2 == "IMG_0003.JPG" { print $1 }' "$fixture/manifest.txt")
read -r name _ _ _ _ runs _ <<<"$(awk -v s="$sha3" '$3 == s' "$work/split-rows.txt")"
[[ -n $name ]] || fail "IMG_0003.JPG is not in the report"
[[ $runs =~ ^[0-9:]+\+[0-9:]+$ ]] || fail "$name: runs $runs, expected two"
for other in IMG_0001.JPG IMG_0004.JPG; do
  sha=$(awk -v n="$other" '$2 == n { print $1 }' "$fixture/manifest.txt")
  read -r _ _ _ _ _ runs _ <<<"$(awk -v s="$sha" '$3 == s' "$work/split-rows.txt")"
  [[ $runs =~ ^[0-9:]+$ ]] || fail "$other: runs '$runs', expected one"
done

case_name="report only"
mkdir "$work/only"
run_cli rescue "$card" "$work/only" --report-only
expect_rc 0 "scan-only run of the card with a split photo"
[[ $(cd "$work/only" && ls) == $'snapsalvage-report.csv\nsnapsalvage-report.xml' ]] ||
  fail "a scan-only run wrote files: $(ls "$work/only")"
xmllint --noout "$work/only/snapsalvage-report.xml" || fail "the scan-only report is not well-formed XML"
report_rows "$card" "$work/only/snapsalvage-report.xml" >"$work/only-rows.txt"
grep -qx "mode report-only" "$work/only-rows.txt" || fail "mode: $(grep '^mode' "$work/only-rows.txt")"
[[ $(grep -v '^mode ' "$work/only-rows.txt") == "$(grep -v '^mode ' "$work/split-rows.txt")" ]] ||
  fail "the scan-only report differs from the rescue's
$(diff <(grep -v '^mode ' "$work/split-rows.txt") <(grep -v '^mode ' "$work/only-rows.txt"))"
cmp -s "$work/only/snapsalvage-report.csv" "$work/split/snapsalvage-report.csv" ||
  fail "the scan-only CSV differs from the rescue's"
grep -q "^Files that would be written (report only):" "$work/out.txt" || fail "no scan-only summary
$(last_output)"

case_name="nothing found"
head -c 4M /dev/zero >"$work/zero.img"
mkdir "$work/none"
run_cli rescue "$work/zero.img" "$work/none"
expect_rc 0 "rescue of an empty image"
check_report "$work/none" "$work/zero.img"
grep -qE "^ +total +0 +0\$" "$work/out.txt" || fail "no empty total
$(last_output)"
