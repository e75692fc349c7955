#!/usr/bin/env bash
# Files inside files, on images without a file system (one sector per
# cluster): an inner file that starts on a sector start is carved first, as
# a file of its own; the container that holds it must still come back whole
# and byte-identical, and the inner file stays rescued too. A file merely
# lying in the gap of a fragmented one is still stepped round.
#   files_inside_files.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools ffmpeg ffprobe gcab msibuild msiinfo zip unzip perl qpdf exiftool
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3) || fail "missing python3"

files=$work/files
mkdir "$files"

# Where BYTES first stand inside FILE, or -1.
offset_in() { # file needle_file
  perl -e 'local $/; open my $f, "<:raw", $ARGV[0] or die; my $d = <$f>;
           open my $n, "<:raw", $ARGV[1] or die; my $s = substr(<$n>, 0, 64);
           print index($d, $s)' "$1" "$2"
}

# Lays FILE at sector 7 of a fresh 8 MiB image, rescues it and checks that
# it came back as NAME (its first sector's name with EXTENSION),
# byte-identical, and that each "sector extension" given after it came back
# too, as a file of its own.
rescue_laid() { # label file extension [sector:extension...]
  local label=$1 file=$2 extension=$3 image=$work/$1.img out=$work/out-$1 got
  shift 3
  case_name=$label
  truncate -s 8M "$image"
  dd if="$file" of="$image" bs=512 seek=7 conv=notrunc status=none
  mkdir "$out"
  run_cli rescue "$image" "$out"
  expect_rc 0 "rescue"
  got=$(sector_name $((7 * 512)))
  got=$out/${got%.JPG}.$extension
  [[ -f $got ]] || fail "did not come back as ${got##*/}: $(rescued_in "$out")"
  cmp -s "$got" "$file" || fail "came back as ${got##*/}, not byte-identical"
  local inner sector
  for inner in "$@"; do
    sector=${inner%%:*}
    got=$(sector_name $(((7 + sector) * 512)))
    [[ -f $out/${got%.JPG}.${inner#*:} ]] || fail "the inner file at sector $sector is not rescued: $(rescued_in "$out")"
  done
}

# --- An installer whose cabinet stream begins on a sector start: the
# compound document chains the stream through the cabinet's sectors.
head -c 40000 /dev/urandom >"$files/payload.bin"
(cd "$files" && gcab -c data.cab payload.bin)
msibuild "$files/setup.msi" -s "Snapsalvage test installer"
msibuild "$files/setup.msi" -a Data.cab "$files/data.cab"
cab_at=$(offset_in "$files/setup.msi" "$files/data.cab")
((cab_at > 0 && cab_at % 512 == 0)) || fail "fixture: the cabinet stream starts at $cab_at"
rescue_laid installer "$files/setup.msi" OLE "$((cab_at / 512)):CAB"
msiinfo streams "$work/out-installer/$(basename "$(sector_name $((7 * 512)))" .JPG).OLE" | grep -qx Data.cab ||
  fail "msiinfo does not list the cabinet in the rescued installer"

# --- A TIFF whose preview JPEG begins on a sector start: ImageMagick's TIFF
# given a second directory that places ImageMagick's JPEG at the next
# sector start after it, as raw files place their previews.
convert -seed 3 -size 300x200 plasma: -compress none "$files/base.tif"
convert -seed 4 -size 640x480 plasma: -quality 85 "$files/preview.jpg"
perl -e '
  local $/;
  open my $t, "<:raw", $ARGV[0] or die; my $tif = <$t>;
  open my $j, "<:raw", $ARGV[1] or die; my $jpeg = <$j>;
  die "not little-endian\n" unless substr($tif, 0, 4) eq "II*\0";
  my $ifd0 = unpack "V", substr($tif, 4, 4);
  my $next = $ifd0 + 2 + 12 * unpack("v", substr($tif, $ifd0, 2));
  die "a second directory exists\n" if unpack "V", substr($tif, $next, 4);
  $tif .= "\0" if length($tif) % 2;
  my $ifd1 = length $tif;
  my $at = int(($ifd1 + 2 + 24 + 4 + 511) / 512) * 512;
  $tif .= pack("v", 2) . pack("vvVV", 0x201, 4, 1, $at) . pack("vvVV", 0x202, 4, 1, length $jpeg) . pack("V", 0);
  $tif .= "\0" x ($at - length $tif);
  $tif .= $jpeg;
  substr($tif, $next, 4) = pack "V", $ifd1;
  open my $o, ">:raw", $ARGV[2] or die; print $o $tif;' "$files/base.tif" "$files/preview.jpg" "$files/preview.tif"
[[ $(exiftool -s3 -ThumbnailLength "$files/preview.tif") == "$(stat -c %s "$files/preview.jpg")" ]] ||
  fail "fixture: exiftool does not find the preview"
preview_at=$(offset_in "$files/preview.tif" "$files/preview.jpg")
rescue_laid raw "$files/preview.tif" RAW "$((preview_at / 512)):JPG"
# The preview is rescued once, under its own name, not again beside the raw file.
beside=$(sector_name $((7 * 512)))
[[ ! -e $work/out-raw/$beside ]] || fail "the preview is written twice: $(rescued_in "$work/out-raw")"
(($(rescued_in "$work/out-raw" | wc -l) == 2)) || fail "unexpected files: $(rescued_in "$work/out-raw")"
[[ $(exiftool -s3 -ThumbnailLength "$work/out-raw/${beside%.JPG}.RAW") == "$(stat -c %s "$files/preview.jpg")" ]] ||
  fail "exiftool does not find the preview in the rescued raw file"

# --- A camera video whose JPEG frames fall on sector starts: the settings
# are searched until one frame does.
found=""
for quality in 5 7 3 9; do
  for size in 128x96 160x120 96x64; do
    ffmpeg -v error -y -f lavfi -i "testsrc=duration=2:size=$size:rate=10" -c:v mjpeg -q:v "$quality" "$files/clip.avi"
    frame_at=$(perl -e 'local $/; open my $f, "<:raw", $ARGV[0] or die; my $d = <$f>; my $p = 1;
                        while (($p = index($d, "\xff\xd8\xff", $p)) >= 0) { if ($p % 512 == 0) { print $p; exit } $p++ }
                        print -1' "$files/clip.avi")
    if ((frame_at > 0)); then found=yes && break 2; fi
  done
done
[[ -n $found ]] || fail "fixture: no setting puts a frame on a sector start"
rescue_laid video "$files/clip.avi" AVI "$((frame_at / 512)):JPG"
ffprobe -v error "$work/out-video/$(basename "$(sector_name $((7 * 512)))" .JPG).AVI" || fail "ffprobe does not open the video"

case_name=""

# --- A document showing a photo whose stream data begins on a sector start.
# No tool here places a stream where asked: the PDF around ImageMagick's
# JPEG is written directly, and qpdf checks it.
cat >"$work/make_pdf.pl" <<'PERL'
# A one-page PDF showing a JPEG, its image stream's data on a 512-byte
# boundary: a comment line after the header is sized to put it there.
use strict;
local $/;
open my $j, "<:raw", $ARGV[0] or die; my $jpeg = <$j>;
my ($w, $h) = @ARGV[2, 3];
my $build = sub {
  my ($pad) = @_;
  my $pdf = "%PDF-1.4\n%" . ("x" x $pad) . "\n";
  my @offsets;
  my $obj = sub { push @offsets, length $pdf; $pdf .= "$_[0]\n" };
  $obj->("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj");
  $obj->("2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj");
  $obj->("3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 $w $h] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>\nendobj");
  push @offsets, length $pdf;
  $pdf .= "4 0 obj\n<< /Type /XObject /Subtype /Image /Width $w /Height $h /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " . length($jpeg) . " >>\nstream\n";
  my $at = length $pdf;
  $pdf .= "$jpeg\nendstream\nendobj\n";
  my $content = "q $w 0 0 $h 0 0 cm /Im0 Do Q";
  $obj->("5 0 obj\n<< /Length " . length($content) . " >>\nstream\n$content\nendstream\nendobj");
  my $xref = length $pdf;
  $pdf .= "xref\n0 6\n0000000000 65535 f \n";
  $pdf .= sprintf("%010d 00000 n \n", $_) for @offsets;
  $pdf .= "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n$xref\n%%EOF\n";
  return ($pdf, $at);
};
my ($pdf, $at) = $build->(1);
($pdf, $at) = $build->(1 + (512 - $at % 512) % 512);
die "not aligned\n" if $at % 512;
open my $o, ">:raw", $ARGV[1] or die; print $o $pdf;
PERL
convert -seed 8 -size 320x240 plasma: -quality 90 "$files/shown.jpg"
perl "$work/make_pdf.pl" "$files/shown.jpg" "$files/shows.pdf" 320 240 || fail "fixture: cannot write the PDF"
qpdf --check "$files/shows.pdf" >/dev/null || fail "fixture: qpdf refuses the PDF"
shown_at=$(offset_in "$files/shows.pdf" "$files/shown.jpg")
rescue_laid document "$files/shows.pdf" PDF "$((shown_at / 512)):JPG"
qpdf --check "$work/out-document/$(basename "$(sector_name $((7 * 512)))" .JPG).PDF" >/dev/null ||
  fail "qpdf refuses the rescued document"
case_name=""

# --- A ZIP that stores a document whose local header lands on a sector
# start: the filler before it is sized to put it there.
"$python" - "$files/letter.docx" <<'EOF'
import sys, docx
d = docx.Document()
d.add_paragraph("A letter stored in an archive.")
d.save(sys.argv[1])
EOF
# Two local headers (30 bytes each) and the two names: 30 + 10 + 30 + 11.
head -c $((512 - 81)) /dev/urandom >"$files/filler.bin"
(cd "$files" && zip -q -X -0 outer.zip filler.bin letter.docx)
doc_at=$(offset_in "$files/outer.zip" "$files/letter.docx")
((doc_at % 512 == 0)) || fail "fixture: the stored document starts at $doc_at"
rescue_laid stored "$files/outer.zip" ZIP "$((doc_at / 512)):DOCX"
unzip -tq "$work/out-stored/$(basename "$(sector_name $((7 * 512)))" .JPG).ZIP" >/dev/null || fail "unzip -t fails"

# --- The same on a volume of 4096-byte sectors, one to a cluster: the
# archive laid in its free data area, the document on a sector start.
case_name="stored, 4096-byte sectors"
head -c $((4096 - 81)) /dev/urandom >"$files/filler.bin"
rm -f "$files/outer.zip"
(cd "$files" && zip -q -X -0 outer.zip filler.bin letter.docx)
(($(offset_in "$files/outer.zip" "$files/letter.docx") == 4096)) || fail "fixture: the document is not at 4096"
image=$work/big-sectors.img
truncate -s 16M "$image"
PATH=$PATH:/usr/sbin:/sbin mkfs.vfat -F 16 -S 4096 -s 1 "$image" >/dev/null
at=$((3000 * 4096))
dd if="$files/outer.zip" of="$image" bs=4096 seek=3000 conv=notrunc status=none
mkdir "$work/out-big-sectors"
run_cli rescue "$image" "$work/out-big-sectors"
expect_rc 0 "rescue"
got=$(sector_name "$at")
cmp -s "$work/out-big-sectors/${got%.JPG}.ZIP" "$files/outer.zip" || fail "the archive did not come back whole: $(rescued_in "$work/out-big-sectors")"
got=$(sector_name $((at + 4096)))
[[ -f $work/out-big-sectors/${got%.JPG}.DOCX ]] || fail "the stored document is not rescued: $(rescued_in "$work/out-big-sectors")"
case_name=""

# --- A ZIP whose third entry's local header lands on a sector start: that
# header is no archive's start, so only the whole archive comes back.
head -c 3000 /dev/urandom >"$files/one.bin"
head -c $((512 * 8 - 2 * 30 - 2 * 7 - 3000)) /dev/urandom >"$files/two.bin"
head -c 5000 /dev/urandom >"$files/three.bin"
(cd "$files" && zip -q -X -0 entries.zip one.bin two.bin three.bin)
third_at=$(offset_in "$files/entries.zip" "$files/three.bin")
third_at=$((third_at - 30 - 9))
((third_at == 512 * 8)) || fail "fixture: the third local header is at $third_at"
rescue_laid entries "$files/entries.zip" ZIP
(($(rescued_in "$work/out-entries" | wc -l) == 1)) || fail "a tail of the archive came back too: $(rescued_in "$work/out-entries")"
unzip -tq "$work/out-entries/$(basename "$(sector_name $((7 * 512)))" .JPG).ZIP" >/dev/null || fail "unzip -t fails"

# --- A WAV laid in two pieces around a photo, as a file system leaves a
# fragmented file: the photo is no chunk of the sound, so the sound steps
# round it and both come back whole.
case_name="fragmented around a photo"
ffmpeg -v error -f lavfi -i "anullsrc=r=8000:cl=mono" -t 2 "$files/quiet.wav"
convert -seed 8 -size 320x240 plasma: -quality 90 "$files/photo.jpg"
image=$work/fragmented.img
truncate -s 8M "$image"
wav_sectors=$((($(stat -c %s "$files/quiet.wav") + 511) / 512))
photo_sectors=$((($(stat -c %s "$files/photo.jpg") + 511) / 512))
dd if="$files/quiet.wav" of="$image" bs=512 seek=7 count=10 conv=notrunc status=none
dd if="$files/photo.jpg" of="$image" bs=512 seek=17 conv=notrunc status=none
dd if="$files/quiet.wav" of="$image" bs=512 skip=10 seek=$((17 + photo_sectors)) conv=notrunc status=none
((wav_sectors > 10)) || fail "fixture: the sound is too short to split"
mkdir "$work/out-fragmented"
run_cli rescue "$image" "$work/out-fragmented"
expect_rc 0 "rescue"
wav=$(sector_name $((7 * 512)))
cmp -s "$work/out-fragmented/${wav%.JPG}.WAV" "$files/quiet.wav" || fail "the sound did not come back whole"
cmp -s "$work/out-fragmented/$(sector_name $((17 * 512)))" "$files/photo.jpg" || fail "the photo did not come back whole"
