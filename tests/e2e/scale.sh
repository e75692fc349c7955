#!/usr/bin/env bash
# A disk of several TiB (a sparse image) with photos beyond sector 2^32:
# sector numbers, names and offsets stay right, and the memory of a rescue of
# a small range of it is the bitmap's touched part, not one byte per sector.
#   scale.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
disk=$work/disk.img
truncate -s 3T "$disk" 2>/dev/null || { echo "SKIP: no sparse 3 TiB file here"; exit 77; }
mapfile -t photos < <(awk '{ print $2 }' "$fixture/manifest.txt")
first=$((4294967296 + 1000))      # past 2^32 sectors
second=$((6000000000))            # near the end of the disk
dd if="$fixture/photos/${photos[0]}" of="$disk" bs=512 seek=$first conv=notrunc status=none
dd if="$fixture/photos/${photos[1]}" of="$disk" bs=512 seek=$second conv=notrunc status=none

run_cli info "$disk"
expect_rc 0 "info of a 3 TiB disk"
expect_stdout_line "Total Sectors: 6442450944" "info of a 3 TiB disk"

mkdir "$work/out"
for range in "$((first - 100)) $((first + 2000))" "$((second - 7)) $((second + 2000))"; do
  read -r from to <<<"$range"
  rc=0
  /usr/bin/time -f %M -o "$work/rss" "$cli" rescue "$disk" "$work/out" --first "$from" --last "$to" \
    >"$work/out.txt" 2>"$work/err.txt" || rc=$?
  expect_rc 0 "rescue of sectors $from to $to"
  expect_stdout_line "Rescued file 1" "rescue of sectors $from to $to"
  rss=$(cat "$work/rss")
  # One bit per sector of a 3 TiB disk is 768 MiB of address space; only
  # the touched part may be resident.
  # (A sanitizer build carries its shadow memory: only the plain build is measured.)
  [[ -n ${SNAPSALVAGE_SANITIZED:-} ]] || ((rss < 64 * 1024)) ||
    fail "peak resident size ${rss} KiB for a rescue of a small range"
done
cmp -s "$fixture/photos/${photos[0]}" "$work/out/$(sector_name $((first * 512)))" ||
  fail "the photo past sector 2^32 did not come back as $(sector_name $((first * 512)))"
second_name=$(sector_name $((second * 512)))
cmp -s "$fixture/photos/${photos[1]}" "$work/out/${second_name%.JPG}.JPG" ||
  fail "the photo near the disk's end did not come back as $second_name"

# A dense region past sector 2^32: a gibibyte of rescued pictures in a row.
# Memory follows the stretches, not the sectors or the files' sizes: the
# run lists, the bitmap and the checks stay within the same bound.
convert -size 4470x4470 xc:gray60 -fill gray20 -draw "rectangle 100,100 900,700" \
  BMP3:"$work/big.bmp"
bmp_bytes=$(stat -c %s "$work/big.bmp")
bmp_sectors=$(((bmp_bytes + 511) / 512))
dense=$((4294967296 + 100000000))
copies=18  # 18 x 59.9 MB: just over 1 GiB
for ((i = 0; i < copies; i++)); do
  dd if="$work/big.bmp" of="$disk" bs=512 seek=$((dense + i * bmp_sectors)) conv=notrunc \
    status=none
done
mkdir "$work/dense"
rc=0
start=$(date +%s%N)
/usr/bin/time -f %M -o "$work/rss" "$cli" rescue "$disk" "$work/dense" --types bmp \
  --first $((dense - 64)) --last $((dense + copies * bmp_sectors + 64)) \
  >"$work/out.txt" 2>"$work/err.txt" || rc=$?
milliseconds=$((($(date +%s%N) - start) / 1000000))
expect_rc 0 "rescue of a dense region of $copies bitmaps"
expect_stdout_line "Rescued file $copies" "rescue of a dense region of $copies bitmaps"
rss=$(cat "$work/rss")
echo "dense region: $copies bitmaps, $((copies * bmp_bytes / 1048576)) MiB, peak ${rss} KiB, ${milliseconds} ms"
[[ -n ${SNAPSALVAGE_SANITIZED:-} ]] || ((rss < 64 * 1024)) ||
  fail "peak resident size ${rss} KiB for a rescue of a dense region"
for i in 0 $((copies - 1)); do
  name=$(sector_name $(((dense + i * bmp_sectors) * 512)))
  cmp -s "$work/big.bmp" "$work/dense/${name%.JPG}.BMP" ||
    fail "bitmap $i of the dense region did not come back as ${name%.JPG}.BMP"
done
