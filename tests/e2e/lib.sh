# Sourced by the end-to-end scripts:  source lib.sh CLI SOURCE_DIR [CACHE_DIR]
#
# CACHE_DIR keeps the sample card between runs; without it every script makes
# its own in its temp dir.
set -euo pipefail
# Failures inside $(...) must stop the script as they do outside.
shopt -s inherit_errexit
export TZ=UTC LC_ALL=C
# mkfs.vfat lives in sbin, which a non-login shell may not have on its PATH.
export PATH="$PATH:/usr/sbin:/sbin"
export MTOOLS_SKIP_CHECK=1

[[ $# -ge 2 ]] || { echo "usage: $0 CLI SOURCE_DIR [CACHE_DIR]" >&2; exit 1; }
cli=$(realpath "$1")
src_dir=$(realpath "$2")
cache_dir=${3:-}
[[ -x $cli ]] || { echo "FAIL: no executable at $cli" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/snapsalvage-e2e.XXXXXX")
# Commands undoing what a script set up outside $work, run last-in first-out.
cleanup_steps=()
cleanup() {
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[i]}" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Ends a script that cannot run here (ctest counts 77 as skipped).
skip() {
  echo "SKIP: $*"
  exit 77
}

# Set by a script to the case it runs, so that a failure names it.
case_name=""
fail() {
  echo "FAIL${case_name:+ [$case_name]}: $*" >&2
  exit 1
}

# What a rescue wrote into a folder, one name a line, sorted: everything but
# the report it writes beside the rescued files.
rescued_in() { # folder
  find "$1" -mindepth 1 ! -name 'snapsalvage-report.*' -printf '%P\n' | sort
}

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      fail "missing tool '$tool' (run tools/install_deps.sh)"
  done
}
require_tools perl sha256sum stat flock convert exiftool mkfs.vfat mmd mcopy mdel

# Runs the CLI, keeping its exit code in $rc and its output in $work/out.txt
# and $work/err.txt; never stops the script.
run_cli() {
  rc=0
  "$cli" "$@" >"$work/out.txt" 2>"$work/err.txt" || rc=$?
}

# Shows what the last run_cli printed, for failure messages.
last_output() {
  printf -- '--- stdout:\n%s\n--- stderr:\n%s\n' "$(cat "$work/out.txt")" "$(cat "$work/err.txt")"
}

expect_rc() { # expected description
  local how="exit code $rc"
  ((rc <= 128 || rc == 130)) || how="killed by signal $((rc - 128)) (exit code $rc)"
  [[ $rc -eq $1 ]] || fail "$2: $how, expected exit code $1
$(last_output)"
}

expect_stdout_line() { # line description
  grep -qxF -- "$1" "$work/out.txt" || fail "$2: no line '$1' on stdout
$(last_output)"
}

# Directory holding what MAKER (a script taking the directory to fill) made,
# kept under NAME beside the sample card between runs and remade when the
# script changes; a lock keeps parallel ctest runs from building it twice.
cached_fixture() { # maker name
  local maker=$1 dir key
  if [[ -z $cache_dir ]]; then
    dir=$work/$2
    if [[ ! -f $dir/.made ]]; then
      bash "$maker" "$dir" >"$work/$2.log" 2>&1 || fail "$(basename "$maker") failed:
$(tail -n 20 "$work/$2.log")"
      : >"$dir/.made"
    fi
    echo "$dir"
    return
  fi
  dir=$(dirname "$cache_dir")/$2
  [[ $2 == sample-card ]] && dir=$cache_dir
  key=$(sha256sum "$maker" | cut -d' ' -f1)
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    if [[ $(cat "$dir/.maker-sha256" 2>/dev/null) != "$key" ]]; then
      rm -rf "$dir" "$dir.new"
      bash "$maker" "$dir.new" >"$dir.log" 2>&1 || fail "$(basename "$maker") failed:
$(tail -n 20 "$dir.log")"
      echo "$key" >"$dir.new/.maker-sha256"
      mv "$dir.new" "$dir"
    fi
  ) 9>"$dir.lock"
  echo "$dir"
}

# Directory holding card.img, photos/ and manifest.txt from
# tools/make_sample_image.sh.
sample_fixture() {
  cached_fixture "$src_dir/tools/make_sample_image.sh" sample-card
}

# Name a rescued file gets: its first sector number in base 26, A=0, eight
# letters.
sector_name() { # byte_offset
  local v=$(($1 / 512)) letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ name="" i
  for i in 1 2 3 4 5 6 7 8; do
    name=${letters:v%26:1}$name
    v=$((v / 26))
  done
  echo "$name.JPG"
}

# Byte offset where each photo starts inside the image, "offset path" per
# line. Found by searching for the photo's first sector, so it holds whatever
# the file system did, fragments included; a photo whose start is absent,
# present twice or not at a sector start is a broken fixture.
photo_offsets() { # image photo...
  perl -e '
    local $/;
    open my $in, "<:raw", shift @ARGV or die "$!\n";
    my $image = <$in>;
    for my $photo (@ARGV) {
      open my $p, "<:raw", $photo or die "$photo: $!\n";
      my $head = substr(<$p>, 0, 512);
      my $at = index($image, $head);
      die "$photo: not found in the image\n" if $at < 0;
      die "$photo: found twice in the image\n" if index($image, $head, $at + 1) >= 0;
      die "$photo: starts at $at, not at a sector start\n" if $at % 512;
      print "$at $photo\n";
    }' "$@" || fail "fixture: cannot place the photos in $1"
}

# Checks that OUT holds exactly the named photos from a manifest
# ("sha256 name time" lines, time "-" when undated), each byte-identical under
# its sector-derived name, with its modification time from the shooting time
# rounded down to even seconds for 1980-2099 and otherwise left at the write
# time, which lies between START (epoch seconds) and now.
expect_rescued() { # out image photo_dir manifest start name...
  local out=$1 image=$2 photos=$3 manifest=$4 start=$5
  shift 5
  local name sha when offset path mtime want now placed=""
  local -A file_of=()
  local wanted=()
  for name in "$@"; do wanted+=("$photos/$name"); done
  ((${#wanted[@]} == 0)) || placed=$(photo_offsets "$image" "${wanted[@]}")
  while read -r offset path; do
    if [[ -n $offset ]]; then file_of[${path##*/}]=$(sector_name "$offset"); fi
  done <<<"$placed"

  local expected_list actual_list
  expected_list=$(for name in "$@"; do echo "${file_of[$name]}"; done | sort)
  actual_list=$(rescued_in "$out")
  [[ $expected_list == "$actual_list" ]] || fail "files in the output folder differ
expected (for $*):
$expected_list
got:
$actual_list"

  now=$(date +%s)
  for name in "$@"; do
    sha="" when=""
    read -r sha when <<<"$(awk -v n="$name" '$2 == n { $2 = ""; print }' "$manifest")"
    [[ -n $sha ]] || fail "fixture: $name is not in $manifest"
    path="$out/${file_of[$name]}"
    [[ $(sha256sum "$path" | cut -d' ' -f1) == "$sha" ]] ||
      fail "$name rescued as ${file_of[$name]} is not byte-identical to the original"
    mtime=$(stat -c %Y "$path")
    if [[ $when != - && ${when:0:4} -ge 1980 && ${when:0:4} -le 2099 ]]; then
      want=$(date -d "$when" +%s)
      want=$((want - want % 2))
      [[ $mtime -eq $want ]] || fail "$name (shot $when): mtime $(date -d "@$mtime" '+%F %T'), expected $(date -d "@$want" '+%F %T')"
    else
      [[ $mtime -ge $start && $mtime -le $now ]] ||
        fail "$name (shot ${when/-/undated}): mtime $(date -d "@$mtime" '+%F %T') is not the write time"
    fi
  done
}

# A card image holding the given photos, formatted by the real tools. FORMAT
# is the mkfs.vfat option list; the photos land in DCIM in the given order.
make_card() { # image size format photo...
  local image=$1 size=$2 format=$3
  shift 3
  rm -f "$image"
  truncate -s "$size" "$image"
  # shellcheck disable=SC2086 # the option list is meant to split
  mkfs.vfat $format "$image" >/dev/null
  mmd -i "$image" ::DCIM
  local photo
  for photo in "$@"; do mcopy -i "$image" "$photo" "::DCIM/${photo##*/}"; done
}

# The sample card with IMG_0003 stored in two pieces around IMG_0001, as FAT
# leaves it after a delete and a rewrite, and every photo then deleted.
make_split_card() { # image photo_dir
  local card=$1 p=$2 free chains
  # 1K clusters on FAT32 want at least 64 Ki clusters.
  make_card "$card" 80M "-F 32 -s 2" "$p/IMG_0004.JPG" "$p/SCAN0005.JPG" "$p/IMG_0001.JPG"
  # Fill the card to the last cluster, so that the next write starts looking
  # from the beginning, then free the filler and SCAN0005: IMG_0003 goes first
  # into the hole SCAN0005 left, then on after IMG_0001.
  free=$(mdir -i "$card" ::DCIM | awk '/bytes free/ { gsub(/ /, ""); print $0 + 0 }')
  truncate -s "$free" "$work/FILL.BIN"
  mcopy -i "$card" "$work/FILL.BIN" ::FILL.BIN
  mdel -i "$card" ::FILL.BIN ::DCIM/SCAN0005.JPG
  mcopy -i "$card" "$p/IMG_0003.JPG" ::DCIM/IMG_0003.JPG
  chains=$(mshowfat -i "$card" ::DCIM/IMG_0003.JPG)
  [[ $chains =~ \<[0-9]+-[0-9]+\>\ \<[0-9]+-[0-9]+\> ]] ||
    fail "fixture: IMG_0003.JPG is not in two pieces: $chains"
  mdel -i "$card" '::DCIM/*.JPG'
}

# Deterministic noise that no archiver can shrink.
noise() { # path bytes seed
  perl -e 'srand($ARGV[1]); print pack("N*", map { int rand 4294967296 } 1 .. ($ARGV[0] + 3) / 4)' \
    "$2" "$3" | head -c "$2" >"$1"
}

# Rescues IMAGE into $work/out-LABEL and checks the output against the
# fixtures in $files laid at the offsets given as "offset path" lines on
# stdin: each comes back under its first sector's name, as its first bytes
# and opening with its own tool, and nothing else is written. The script
# defines expected_bytes NAME (how many of its first bytes come back, or
# "none"), extension NAME (the rescued file's) and opens PATH NAME (whether
# PATH, rescued from fixture NAME, opens with its format's own tool).
# Lays files on an image without a file system, from sector 7 on, three
# sectors apart, and prints "offset path" per file. With GAP "noise" the
# sectors between hold random bytes, else zeros.
lay_raw() { # image size gap file...
  local image=$1 size=$2 gap=$3 sector=7 path
  shift 3
  rm -f "$image"
  truncate -s "$size" "$image"
  for path in "$@"; do
    dd if="$path" of="$image" bs=512 seek="$sector" conv=notrunc status=none
    echo "$((sector * 512)) $path"
    sector=$((sector + ($(stat -c %s "$path") + 511) / 512 + 3))
    if [[ $gap == noise ]]; then
      noise "$work/gap" 1536 "$sector"
      dd if="$work/gap" of="$image" bs=512 seek="$((sector - 3))" conv=notrunc status=none
    fi
  done
}

check_rescue() { # image label
  local image=$1 out=$work/out-$2 offset path name want got
  local -A wanted=()
  while read -r offset path; do
    name=${path##*/}
    want=$(expected_bytes "$name")
    [[ $want == none ]] && continue
    got=$(sector_name "$offset")
    wanted[${got%.JPG}.$(extension "$name")]=$name:$want
  done
  mkdir "$out"
  run_cli rescue "$image" "$out" </dev/null
  expect_rc 0 "rescue of $2"
  local actual expected
  actual=$(rescued_in "$out")
  expected=$(printf '%s\n' "${!wanted[@]}" | sort)
  [[ $actual == "$expected" ]] || fail "$2: files in the output folder differ
expected:
$expected
got:
$actual"
  for got in "${!wanted[@]}"; do
    name=${wanted[$got]%%:*}
    want=${wanted[$got]##*:}
    case_name="$2: $name"
    cmp -s <(head -c "$want" "$files/$name") "$out/$got" || fail "came back as $got, not byte-identical"
    [[ $(stat -c %s "$out/$got") == "$want" ]] || fail "came back with $(stat -c %s "$out/$got") bytes"
    opens "$out/$got" "$name" || fail "$got does not open with its own tool"
  done
  case_name=""
}

# Every file of the image is in OUT under its first sector's name with the
# extension `media_extension PATH` gives (defined by the script; "none": the
# file must not come back), identical to the file in EXPECTED_DIR of that name
# (or to itself when EXPECTED_DIR is empty), and ffprobe opens it (a CDR
# drawing excepted); nothing else is there.
expect_media_back() { # image out [expected_dir]
  local image=$1 out=$2 expected_dir=${3:-} offset path name ext want count=0
  while read -r offset path; do
    name=$(sector_name "$offset")
    name=${name%.JPG}
    ext=$(media_extension "$path")
    if [[ $ext == none ]]; then
      [[ -z $(ls "$out" | grep "^$name\.") ]] || fail "${path##*/} was rescued: $(rescued_in "$out")"
      continue
    fi
    name=$name.$ext
    want=$path
    [[ -n $expected_dir ]] && want=$expected_dir/${path##*/}
    [[ -f $out/$name ]] || fail "${path##*/} was not rescued as $name
$(rescued_in "$out")"
    cmp -s "$want" "$out/$name" || fail "${path##*/} came back different"
    if [[ $ext != CDR ]]; then
      ffprobe -v error "$out/$name" >/dev/null 2>"$work/probe.txt" && [[ ! -s $work/probe.txt ]] ||
        fail "ffprobe does not open ${path##*/} rescued as $name: $(cat "$work/probe.txt")"
    fi
    count=$((count + 1))
  done < <(photo_offsets "$image" "$files"/*)
  (($(rescued_in "$out" | wc -l) == count)) || fail "unexpected files: $(rescued_in "$out")"
  expect_stdout_line "Rescued file $count" "rescue"
}

# The files on a FAT32 card whose files were deleted, then on an image
# without a file system, at sector-aligned offsets with `gap` (zeros or
# noise) between them: every file check_rescue expects comes back from both.
check_card_and_raw() { # raw_size gap file...
  local raw_size=$1 gap=$2 card=$work/card.img raw=$work/raw.img placed
  shift 2
  make_card "$card" 80M "-F 32 -s 2 -S 512" "$@"
  mdel -i "$card" '::DCIM/*'
  placed=$(photo_offsets "$card" "$@")
  check_rescue "$card" card <<<"$placed"
  placed=$(lay_raw "$raw" "$raw_size" "$gap" "$@")
  check_rescue "$raw" raw <<<"$placed"
}
