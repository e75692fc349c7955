#!/usr/bin/env bash
# What the command line refuses, with which exit code, and sources that are
# odd rather than wrong: empty, a partial last sector, random bytes, pieces of
# photos among random bytes.
#   refusals.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
card=$work/card.img
cp --sparse=always "$fixture/card.img" "$card"
card_sha=$(sha256sum "$card" | cut -d' ' -f1)
sectors=$(($(stat -c %s "$card") / 512))
out=$work/out
mkdir "$out"

: >"$work/empty.img"
# Seeded, so that a failure can be made again.
random_bytes() { # bytes seed
  perl -e 'srand($ARGV[1]); print pack("L*", map { int(rand(4294967296)) } 1 .. $ARGV[0] / 4)' "$@"
}
random_bytes $((4 << 20)) 7 >"$work/random.img"

# Runs one case: the exit code must match; a refusal must say why on stderr
# and leave the output folder empty.
check() { # expected description cli_argument...
  local want=$1
  case_name=$2
  shift 2
  run_cli "$@"
  expect_rc "$want" "exit code"
  if ((want != 0)); then
    [[ -s $work/err.txt ]] || fail "no message on stderr"
    [[ -z $(ls -A "$out") ]] || fail "a refused run wrote into the output folder: $(ls -A "$out")"
  fi
  case_name=""
}

# expected  case                              arguments
check 3  "missing image"                      rescue "$work/none.img" "$out"
check 3  "directory as image"                 rescue "$work" "$out"
check 5  "missing output folder"              rescue "$card" "$work/none"
check 5  "output folder is the image file"    rescue "$card" "$card"
check 4  "no file type"                       rescue "$card" "$out" --types ""
check 7  "start date not a date"              rescue "$card" "$out" --from notadate
check 7  "start date not in the calendar"     rescue "$card" "$out" --from 2021-02-29
check 8  "end date not in the calendar"       rescue "$card" "$out" --to 2020-13-01
check 9  "first after last"                   rescue "$card" "$out" --first 5 --last 2
check 9  "last beyond the source"             rescue "$card" "$out" --last "$sectors"
check 9  "negative first"                     rescue "$card" "$out" --first -1
check 9  "sector not a number"                rescue "$card" "$out" --first 1x
check 8  "end date before the start date"     rescue "$card" "$out" --from 2030-01-01 --to 2020-01-01
grep -q "after the end time" "$work/err.txt" || fail "inverted dates: no reason given"
check 3  "empty image"                        rescue "$work/empty.img" "$out"
grep -q "The source is empty" "$work/err.txt" || fail "empty image: does not say the source is empty"
check 3  "info of an empty image"             info "$work/empty.img"
check 9  "view past the end"                  view "$card" "$sectors"
check 3  "view of an empty image"             view "$work/empty.img" 0
check 10 "deleted from an unknown file system" rescue "$work/random.img" "$out" --reason deleted
check 1  "file system without a reason"       rescue "$card" "$out" --fs fat32
check 1  "unknown option"                     rescue "$card" "$out" --colour red
check 1  "missing output argument"            rescue "$card"
[[ $(sha256sum "$card" | cut -d' ' -f1) == "$card_sha" ]] || fail "a refused run changed the image"

# The range ends themselves are inside the source.
check 0 "the last sector alone" rescue "$card" "$out" --first $((sectors - 1)) --last $((sectors - 1))
expect_stdout_line "Rescued file 0" "the last sector alone"
check 0 "view of the last sector" view "$card" $((sectors - 1))
[[ -s $work/out.txt ]] || fail "view of the last sector printed nothing"

# Random bytes hold no file system and no photo: a clean run that writes
# nothing.
check 0 "random bytes" rescue "$work/random.img" "$out"
expect_stdout_line "Rescued file 0" "random bytes"
[[ -z $(rescued_in "$out") ]] || fail "rescue of random bytes wrote: $(rescued_in "$out")"

# A partial last sector is not a sector: it is neither counted nor read.
odd=$work/odd.img
cp --sparse=always "$card" "$odd"
random_bytes 300 3 >>"$odd"
check 0 "partial last sector: info" info "$odd"
expect_stdout_line "Total Sectors: $sectors" "partial last sector: info"
start=$(date +%s)
check 0 "partial last sector: rescue" rescue "$odd" "$out"
expect_stdout_line "Rescued file 5" "partial last sector: rescue"
mapfile -t all < <(awk '{ print $2 }' "$fixture/manifest.txt")
expect_rescued "$out" "$odd" "$fixture/photos" "$fixture/manifest.txt" "$start" "${all[@]}"
rm -f "$out"/*

# Random bytes with pieces of the real photos at sector starts: headers
# only, half photos, photos short of their last byte, whole photos, and one
# photo cut off by the end of the source. The whole photos must come back
# intact; anything else written must begin at a planted start and have the
# shape of a JPEG; nothing may crash.
hostile=$work/hostile.img
random_bytes $((8 << 20)) 11 >"$hostile"
planted=$(perl -e '
  my $image = shift;
  open my $out, "+<:raw", $image or die "$!\n";
  my $size = -s $image;
  srand(5);
  my $sector = 64;
  for my $photo (@ARGV) {
    local $/;
    open my $in, "<:raw", $photo or die "$photo: $!\n";
    my $bytes = <$in>;
    my $n = length $bytes;
    for my $cut (700, 9000, int($n / 2), $n - 1, $n) {
      seek $out, $sector * 512, 0;
      print $out substr($bytes, 0, $cut);
      print "$sector ", ($cut == $n ? "whole" : "piece"), " $photo\n";
      $sector += int(($cut + 511) / 512) + 1 + int(rand(20));
    }
  }
  my $tail = int($size / 512) - 40;
  seek $out, $tail * 512, 0;
  print $out substr(do { local $/; open my $in, "<:raw", $ARGV[0]; <$in> }, 0, 40 * 512);
  print "$tail piece $ARGV[0]\n";
  ' "$hostile" "$fixture/photos"/*.JPG)
check 0 "photo pieces among random bytes" rescue "$hostile" "$out"
case_name="photo pieces among random bytes"
while read -r sector kind photo; do
  if [[ $kind == whole ]]; then
    file=$out/$(sector_name $((sector * 512)))
    [[ -f $file ]] || fail "the whole photo ${photo##*/} at sector $sector did not come back"
    cmp -s "$file" "$photo" || fail "the whole photo ${photo##*/} at sector $sector came back altered"
  fi
done <<<"$planted"
starts=$(while read -r sector _; do sector_name $((sector * 512)); done <<<"$planted")
for file in "$out"/*; do
  [[ -e $file && ${file##*/} != snapsalvage-report.* ]] || continue
  grep -qxF "${file##*/}" <<<"$starts" || fail "${file##*/} does not begin at a planted photo start"
  [[ $(head -c 3 "$file" | od -An -tx1 | tr -d ' ') == ffd8ff ]] || fail "${file##*/} does not start as a JPEG"
  [[ $(tail -c 2 "$file" | od -An -tx1 | tr -d ' ') == ffd9 ]] || fail "${file##*/} does not end as a JPEG"
done
case_name=""
rm -f "$out"/*

# Without its data file beside it the program refuses to start; a damaged one
# counts as missing. The copy with the real data file runs, so the refusal is
# the data file's doing.
data_file=$(dirname "$cli")/Snapsalvage.dll
[[ -f $data_file ]] || fail "the build wrote no data file at $data_file"
mkdir "$work/bin"
cp "$cli" "$work/bin/snapsalvage-cli"
cli=$work/bin/snapsalvage-cli
check 2 "missing data file" info "$card"
head -c 64 "$data_file" >"$work/bin/Snapsalvage.dll"
check 2 "damaged data file" info "$card"
cp "$data_file" "$work/bin/Snapsalvage.dll"
check 0 "copied data file" info "$card"
