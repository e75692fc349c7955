#!/usr/bin/env bash
# Rescued files have predictable names, so anything may stand under one
# before the rescue starts: a link to another file, to the source image or
# to a loop device over it, a folder, a pipe. None of them is ever opened or
# written through; each such name is counted and said, the other photos come
# back, and a temporary a killed run left is cleaned away.
#   planted_names.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
mapfile -t all < <(awk '{ print $2 }' "$fixture/manifest.txt")
source_image=$work/card.img
cp --sparse=always "$fixture/card.img" "$source_image"
echo "a file of the user's own" >"$work/victim"

# The names the photos will take, in the order of the manifest.
names=()
while read -r offset _; do names+=("$(sector_name "$offset")"); done \
  < <(photo_offsets "$source_image" "${all[@]/#/$fixture/photos/}")
((${#names[@]} == 5)) || fail "fixture: expected five photos"

out=$work/out
mkdir "$out"
ln -s "$work/victim" "$out/${names[0]}"
ln -s "$source_image" "$out/${names[1]}"
mkdir "$out/${names[2]}"
mkfifo "$out/${names[3]}"
planted=4
loop=""
if [[ $(id -u) == 0 ]] && loop=$(losetup -f --show "$source_image" 2>/dev/null); then
  cleanup_steps+=("losetup -d '$loop'")
  ln -s "$loop" "$out/${names[4]}"
  planted=5
else
  echo "NOTE: no loop device here: a link to one is not planted"
fi
# What a run killed while writing leaves behind, and a link that looks like it.
echo "half a photo" >"$out/.snapsalvage-${names[4]}.partial"
[[ -n $loop ]] && rm "$out/.snapsalvage-${names[4]}.partial"
echo "half a photo" >"$out/.snapsalvage-AAAAAAAA.JPG.partial"
ln -s "$work/victim" "$out/.snapsalvage-AAAAAAAB.JPG.partial"
before=$(sha256sum "$source_image" "$work/victim")

case_name="planted names"
run_cli rescue "$source_image" "$out"
expect_rc 14 "rescue"
[[ $(sha256sum "$source_image" "$work/victim") == "$before" ]] ||
  fail "the source image or a file a link points to changed"
expect_stdout_line "Names in the output folder held by something else (left alone, not written): $planted" "rescue"
expect_stdout_line "Files that could not be written: $planted" "rescue"
[[ -L $out/${names[0]} && -L $out/${names[1]} && -d $out/${names[2]} && -p $out/${names[3]} ]] ||
  fail "a planted name was replaced"
grep -q "<snapsalvage:names_refused>$planted</snapsalvage:names_refused>" "$out/snapsalvage-report.xml" ||
  fail "the report does not count the names refused"
if ((planted == 4)); then
  cmp -s "$out/${names[4]}" "$fixture/photos/${all[4]}" || fail "the free name did not get its photo"
fi
[[ ! -e $out/.snapsalvage-AAAAAAAA.JPG.partial ]] || fail "a killed run's temporary was left"
[[ -L $out/.snapsalvage-AAAAAAAB.JPG.partial ]] || fail "a link named like a temporary was removed"
leftovers=$(find "$out" -name '.snapsalvage-*' ! -name '.snapsalvage-AAAAAAAB.JPG.partial')
[[ -z $leftovers ]] || fail "temporaries left behind: $leftovers"

# A link planted as the report: the report is not written through it, and
# the run says it could not write its report.
case_name="a link as the report"
out=$work/out-report
mkdir "$out"
ln -s "$work/victim" "$out/snapsalvage-report.xml"
run_cli rescue "$source_image" "$out"
expect_rc 16 "rescue"
[[ $(sha256sum "$source_image" "$work/victim") == "$before" ]] || fail "the link's target changed"
grep -q "held by something that is not a regular file" "$work/err.txt" ||
  fail "the refusal does not say why
$(last_output)"

# A regular file under a photo's name (an earlier rescue's) is replaced whole.
case_name="an earlier file"
out=$work/out-again
mkdir "$out"
echo "stale" >"$out/${names[0]}"
run_cli rescue "$source_image" "$out"
expect_rc 0 "rescue"
cmp -s "$out/${names[0]}" "$fixture/photos/${all[0]}" || fail "the stale file was not replaced"

# The backup's image file: a link or a pipe under its name is not written
# through, even with --force.
case_name="backup onto a link"
ln -s "$work/victim" "$work/linked.img"
run_cli backup "$source_image" "$work/linked.img" --force
expect_rc 20 "backup"
[[ $(sha256sum "$source_image" "$work/victim") == "$before" ]] || fail "the link's target changed"
mkfifo "$work/pipe.img"
run_cli backup "$source_image" "$work/pipe.img" --force
expect_rc 20 "backup"
echo "PASS"
