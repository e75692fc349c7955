#!/usr/bin/env bash
# Makes the test corpus: at least two files of every kind the program rescues,
# of the kinds it recognises without rescuing, and noise, each written by the
# real tool for its format (ImageMagick, exiftool, ffmpeg, libgsf, msitools,
# zip, python3-docx, python3-openpyxl, gcab, bsdtar, 7-Zip, Ghostscript, qpdf).
#
#   tests/corpus/make_corpus.sh OUTPUT_DIR
#
# OUTPUT_DIR receives files/ and corpus.tsv, one line per file:
#   name  sha256  size  kind  outcome  extension  note
#   ... extended  extended_extension
# where outcome is what the program's rules make of the file when it lies
# whole over free sectors of 512 bytes: "exact" (it comes back byte-identical
# under the extension given, its sectors kept), "exact-released" (the same,
# but a thumbnail-sized picture gives its sectors back), "filtered" (carved
# and its sectors kept, but the default date range keeps it from being
# written), "stub" (its start passes for another format's, whose walk keeps
# only the first sector: something comes back under its name, not the file),
# "none" (a kind recognised but not rescued, or refused by a rule the note
# names; its sectors stay free) or "noise" (nothing recognisable). The last
# two columns say the same of the extended rules (the classic rules' answer
# unless the script states another with `extended`).
# A rerun returns at once while OUTPUT_DIR/.stamp holds the hash of this
# script and of the checker it runs.
set -euo pipefail
out=${1:?usage: make_corpus.sh OUTPUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
stamp=$(cat "$0" "$here/../scenarios/ground_truth.py" | sha256sum | cut -d' ' -f1)
if [[ -f $out/.stamp && $(cat "$out/.stamp") == "$stamp" ]]; then exit 0; fi

export TZ=UTC LC_ALL=C
python=/usr/bin/python3
for tool in convert exiftool ffmpeg gsf msibuild zip unzip gcab bsdtar 7zz gs qpdf perl heif-enc cwebp sqlite3 tar gzip; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run tools/install_deps.sh)" >&2; exit 1; }
done
"$python" -c 'import docx, openpyxl' 2>/dev/null ||
  { echo "missing python3-docx or python3-openpyxl (run tools/install_deps.sh)" >&2; exit 1; }

rm -rf "$out.new"
mkdir -p "$out.new/files" "$out.new/tmp"
f=$out.new/files
tmp=$out.new/tmp
table=$out.new/table.txt
: >"$table"
: >"$table.extended"
note() { # name kind outcome extension note...
  local name=$1 kind=$2 outcome=$3 ext=$4
  shift 4
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$kind" "$outcome" "$ext" "${*:--}" >>"$table"
}
# What the extended rules make of a file, where it differs.
extended() { # name outcome extension
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$table.extended"
}
# Deterministic bytes that nothing can shrink.
noise() { # path bytes seed
  perl -e 'srand($ARGV[1]); print pack("N*", map { int rand 4294967296 } 1 .. ($ARGV[0] + 3) / 4)' \
    "$2" "$3" | head -c "$2" >"$1"
}
plasma() { # size seed out [convert options...]
  local size=$1 seed=$2 dest=$3
  shift 3
  convert -seed "$seed" -size "$size" plasma:fractal "$@" "$dest"
}
encode() { ffmpeg -nostdin -v fatal -y "$@"; }

plasma 320x240 11 "$f/jfif_small.jpg" -quality 85
note jfif_small.jpg JPEG exact JPG "JFIF, no EXIF"
plasma 1024x768 12 "$f/exif_dated.jpg" -quality 90
exiftool -q -overwrite_original -DateTimeOriginal='2019:07:14 10:21:33' -Make=Corpus -Model=One "$f/exif_dated.jpg"
note exif_dated.jpg JPEG exact JPG "EXIF with a shooting time"
plasma 160x120 13 "$tmp/thumb.jpg" -quality 80
plasma 2048x1536 14 "$f/exif_thumbnail.jpg" -quality 92
exiftool -q -overwrite_original -DateTimeOriginal='2021:12:24 08:00:00' "-ThumbnailImage<=$tmp/thumb.jpg" "$f/exif_thumbnail.jpg"
note exif_thumbnail.jpg JPEG exact JPG "EXIF with an embedded thumbnail"
plasma 1600x1200 15 "$f/progressive.jpg" -quality 88 -interlace Plane
note progressive.jpg JPEG exact JPG "progressive, JFIF"
plasma 800x600 16 "$f/progressive_exif.jpg" -quality 80 -interlace Plane
exiftool -q -overwrite_original -DateTimeOriginal='2008:05:31 23:59:59' "-ThumbnailImage<=$tmp/thumb.jpg" "$f/progressive_exif.jpg"
note progressive_exif.jpg JPEG exact JPG "progressive, EXIF and thumbnail"
plasma 640x480 17 "$f/no_app_marker.jpg" -quality 75
exiftool -q -overwrite_original -all= "$f/no_app_marker.jpg"
note no_app_marker.jpg JPEG exact JPG "no APP0/APP1: carved in the second pass"
plasma 3264x2448 18 "$f/large.jpg" -quality 95
note large.jpg JPEG exact JPG "8 megapixels"
plasma 160x120 19 "$f/thumbnail_size.jpg" -quality 90
note thumbnail_size.jpg JPEG exact-released JPG "160x120: written, its sectors given back"
plasma 900x700 20 "$f/dated_1985.jpg" -quality 85
exiftool -q -overwrite_original -DateTimeOriginal='1985:03:02 12:00:00' "$f/dated_1985.jpg"
note dated_1985.jpg JPEG filtered - "shot before the default date range (1990-2099)"

plasma 800x600 21 "BMP3:$f/rgb24.bmp"
note rgb24.bmp BMP exact BMP "24-bit, BITMAPINFOHEADER"
plasma 300x200 22 "$f/v5_header.bmp"
note v5_header.bmp BMP exact BMP "BITMAPV5HEADER"
plasma 640x480 23 "BMP3:$f/palette8.bmp" -type Palette -colors 200
note palette8.bmp BMP exact BMP "8-bit palette"
plasma 1024x768 24 "$f/rgb.png" -strip -depth 8
note rgb.png PNG exact PNG "IHDR, IDAT, IEND only"
plasma 400x300 25 "$f/palette.png" -strip -type Palette -colors 64
note palette.png PNG exact PNG "PLTE"
plasma 256x256 26 "$f/gray16.png" -strip -colorspace Gray -depth 16
note gray16.png PNG exact PNG "16-bit grey"
plasma 300x300 27 "$f/text_chunk.png"
note text_chunk.png PNG none - "tEXt chunks: outside the seven chunk types accepted"
extended text_chunk.png exact PNG
plasma 640x480 28 "$f/plain_le.tif" -compress None -depth 8
note plain_le.tif TIFF exact RAW "little-endian, uncompressed"
extended plain_le.tif exact TIF
plasma 800x600 29 "$f/lzw_be.tif" -compress LZW -endian MSB -depth 8
note lzw_be.tif TIFF exact RAW "big-endian, LZW"
extended lzw_be.tif exact TIF
plasma 320x240 30 "$tmp/page1.tif" -compress None
plasma 200x100 31 "$tmp/page2.tif" -compress None
convert "$tmp/page1.tif" "$tmp/page2.tif" -compress None "$f/two_pages.tif"
note two_pages.tif TIFF exact RAW "two IFDs in a chain"
extended two_pages.tif exact TIF

plasma 320x240 32 "$f/still.gif"
note still.gif GIF none - "GIF89a: recognised, never rescued"
extended still.gif exact GIF
convert -delay 20 -size 120x90 -seed 33 plasma:fractal -seed 34 plasma:fractal -seed 35 plasma:fractal \
  -loop 0 "$f/animated.gif"
note animated.gif GIF none - "GIF89a: recognised, never rescued"
extended animated.gif exact GIF

# The pictures phones write today, which only the extended rules rescue.
plasma 1200x900 36 "$tmp/phone.jpg" -quality 92
exiftool -q -overwrite_original -DateTimeOriginal='2023:06:17 18:30:05' -Make=Corpus -Model=Phone \
  "$tmp/phone.jpg"
heif-enc -q 60 -t 160 -o "$f/phone.heic" "$tmp/phone.jpg" >/dev/null
note phone.heic HEIC stub MP4 "an ftyp box and a meta box: the ISO media walk keeps the ftyp only"
extended phone.heic exact HEIC
encode -i "$tmp/phone.jpg" -c:v libaom-av1 -still-picture 1 -cpu-used 8 "$f/still.avif"
note still.avif AVIF stub MP4 "an ftyp box and a meta box: the ISO media walk keeps the ftyp only"
extended still.avif exact AVIF
cwebp -quiet -q 75 "$tmp/phone.jpg" -o "$f/lossy.webp"
note lossy.webp WEBP none - "RIFF of form WEBP: the RIFF carver knows no such form"
extended lossy.webp exact WEBP
plasma 400x300 37 "$tmp/graphic.png" -colors 32
cwebp -quiet -lossless "$tmp/graphic.png" -o "$f/lossless.webp"
note lossless.webp WEBP none - "RIFF of form WEBP: the RIFF carver knows no such form"
extended lossless.webp exact WEBP

v() { echo "-f lavfi -i testsrc=duration=$1:size=$2:rate=25"; }
a() { echo "-f lavfi -i sine=duration=$1:frequency=$2:sample_rate=${3:-44100}"; }
# shellcheck disable=SC2046 # the input lists are meant to split
{
  encode $(v 4 320x240) $(a 4 440) -c:v mpeg4 -q:v 5 -c:a pcm_s16le -f avi "$f/mpeg4_pcm.avi"
  encode $(v 8 480x360) $(a 8 660 22050) -c:v mpeg4 -q:v 3 -c:a mp2 -f avi "$f/mpeg4_mp2.avi"
  encode $(a 1 440 8000) -ac 1 -c:a pcm_s16le "$f/short_mono.wav"
  encode $(a 120 523) -ac 2 -c:a pcm_s16le "$f/stereo_2min.wav"
  encode $(v 5 640x360) $(a 5 880) -c:v libx264 -preset veryfast -threads 1 -c:a aac -f mp4 "$f/h264_aac.mp4"
  encode $(v 12 1280x720) -c:v libx264 -preset veryfast -crf 18 -threads 1 -movflags +faststart -f mp4 "$f/faststart.mp4"
  encode $(v 4 176x144) $(a 4 300 8000) -c:v h263 -c:a aac -ac 1 -b:a 32k -f 3gp "$f/h263.3gp"
  encode $(v 6 320x240) $(a 6 350 16000) -c:v libx264 -preset veryfast -threads 1 -c:a aac -ac 1 -f 3gp "$f/h264.3gp"
  encode $(v 4 320x240) $(a 4 700) -c:v mpeg4 -c:a pcm_s16le -f mov "$f/mpeg4_pcm.mov"
  encode $(v 6 640x480) $(a 6 750) -c:v libx264 -preset veryfast -threads 1 -c:a aac -f mov "$f/h264_aac.mov"
  encode $(v 3 320x240) $(a 3 440) -c:v wmv2 -c:a wmav2 -f asf "$f/small.wmv"
  encode $(v 10 640x480) $(a 10 990) -c:v wmv2 -b:v 2M -c:a wmav2 -f asf "$f/large.wmv"
  encode $(a 5 1000) -c:a wmav2 -f asf "$f/tone.wma"
  encode $(a 30 1200) -c:a wmav2 -b:a 128k -f asf "$f/long_tone.wma"
  encode $(v 3 320x240) $(a 3 440) -c:v mpeg1video -c:a mp2 -f mpeg "$f/short.mpg"
  encode $(v 8 352x288) $(a 8 500) -c:v mpeg1video -b:v 1500k -c:a mp2 -f mpeg "$f/cif.mpg"
  encode $(v 4 720x576) $(a 4 600) -c:v mpeg2video -c:a mp2 -f vob "$f/dvd.vob"
  encode $(v 2 352x288) -c:v mpeg2video -f vob "$f/short.vob"
  encode $(v 4 640x360) $(a 4 800) -c:v mpeg2video -c:a mp2 -f mpegts "$f/broadcast.ts"
  encode $(v 2 320x240) -c:v libx264 -preset veryfast -threads 1 -f mpegts "$f/h264.ts"
  # What cameras, phones and players write today.
  encode $(v 3 352x240) $(a 3 480 48000) -c:v mpeg2video -c:a mp2 -f svcd "$f/mpeg2.mpg"
  encode $(v 3 640x360) $(a 3 520 48000) -c:v libx264 -preset veryfast -threads 1 -c:a ac3 \
    -f mpegts -mpegts_m2ts_mode 1 "$f/camcorder.mts"
  encode $(v 4 640x360) $(a 4 560) -c:v libx264 -preset veryfast -threads 1 -g 25 -c:a aac \
    -movflags frag_keyframe+empty_moov -f mp4 "$f/fragmented.mp4"
  encode $(v 3 320x240) $(a 3 610) -c:v libx264 -preset veryfast -threads 1 -c:a aac \
    -brand "M4V " -f mp4 "$f/player.m4v"
  encode $(a 6 640) -c:a libmp3lame -b:a 128k -metadata title="Corpus tone" -f mp3 "$f/tagged.mp3"
  encode $(a 6 690 22050) -ac 1 -c:a libmp3lame -q:a 5 -id3v2_version 0 -write_xing 0 -f mp3 "$f/untagged.mp3"
  # Through a pipe, the muxer cannot go back to fill in the file's size.
  encode $(v 3 320x240) $(a 3 720) -c:v wmv2 -c:a wmav2 -f asf - >"$f/streamed.wmv"
}
note mpeg4_pcm.avi AVI exact AVI "MPEG-4 video, PCM audio"
note mpeg4_mp2.avi AVI exact AVI "MPEG-4 video, MP2 audio"
note short_mono.wav WAV exact WAV "8 kHz mono"
note stereo_2min.wav WAV exact WAV "two minutes, 44.1 kHz stereo, 20 MiB"
note h264_aac.mp4 MP4 exact MP4 "ftyp, free, mdat, moov"
note faststart.mp4 MP4 exact MP4 "moov before mdat"
note h263.3gp 3GP exact 3GP "H.263 and AAC"
note h264.3gp 3GP exact 3GP "H.264 and AAC"
note mpeg4_pcm.mov MOV exact MOV "QuickTime brand, wide box"
note h264_aac.mov MOV exact MOV "QuickTime brand, H.264"
note small.wmv WMV exact WMV "File Properties first in the header"
note large.wmv WMV exact WMV "2 Mbit/s"
note tone.wma WMA exact WMA "audio only"
note long_tone.wma WMA exact WMA "audio only, 30 s"
note short.mpg MPG exact MPG "MPEG-1 program stream"
note cif.mpg MPG exact MPG "MPEG-1 program stream, CIF"
note dvd.vob MPEG2PS none - "MPEG-2 program stream: recognised, not rescued"
extended dvd.vob exact MPG
note short.vob MPEG2PS none - "MPEG-2 program stream: recognised, not rescued"
extended short.vob exact MPG
note broadcast.ts TS none - "transport stream: recognised, not rescued"
extended broadcast.ts exact TS
note h264.ts TS none - "transport stream: recognised, not rescued"
extended h264.ts exact TS
note mpeg2.mpg MPEG2PS none - "MPEG-2 program stream: recognised, not rescued"
extended mpeg2.mpg exact MPG
note camcorder.mts M2TS none - "192-byte transport packets, clocks not in order: not rescued"
extended camcorder.mts exact MTS
note fragmented.mp4 MP4 stub MP4 "fragmented: the ISO media walk stops at the first moof"
extended fragmented.mp4 exact MP4
note player.m4v MP4 exact MP4 "M4V brand"
extended player.m4v exact M4V
note tagged.mp3 MP3 none - "ID3 audio: recognised, not rescued"
extended tagged.mp3 exact MP3
note untagged.mp3 MP3 none - "MP3 without a tag: not recognised by the classic rules"
extended untagged.mp3 exact MP3
note streamed.wmv WMV none - "ASF whose File Size is 0: no length stated"
extended streamed.wmv exact WMV

ole() { # path size stream...
  local path=$1 size=$2 dir stream i=0
  shift 2
  dir=$(mktemp -d "$tmp/ole.XXXXXX")
  for stream in "$@"; do
    i=$((i + 1))
    noise "$dir/$stream" "$size" "$((${#stream} * 7 + i))"
  done
  (cd "$dir" && gsf createole "$path" "$@" >/dev/null 2>&1)
}
ole "$f/word_streams.doc" 60000 WordDocument 1Table Data
note word_streams.doc OLE exact DOC "libgsf, a WordDocument stream"
ole "$f/big_streams.ole" 1500000 Alpha Beta Gamma
note big_streams.ole OLE exact OLE "libgsf, three 1.5 MB streams"
seq 1 3000 >"$tmp/stream.txt"
msibuild "$f/minimal.msi" -s "Corpus installer"
note minimal.msi OLE exact OLE "msitools, summary information only"
extended minimal.msi exact MSI
noise "$tmp/payload.bin" 400000 41
msibuild "$f/payload.msi" -s "Corpus payload"
msibuild "$f/payload.msi" -a Payload "$tmp/payload.bin"
msibuild "$f/payload.msi" -a Listing "$tmp/stream.txt"
note payload.msi OLE exact OLE "msitools, with two added streams"
extended payload.msi exact MSI

mkdir -p "$tmp/zip"
seq 1 20000 >"$tmp/zip/numbers.txt"
noise "$tmp/zip/random.bin" 300000 42
noise "$tmp/zip/big.bin" 2500000 43
cp "$f/jfif_small.jpg" "$tmp/zip/picture.jpg"
(cd "$tmp/zip" && zip -q -X "$f/deflated.zip" numbers.txt random.bin picture.jpg)
note deflated.zip ZIP exact ZIP "zip 3.0, deflate"
(cd "$tmp/zip" && zip -q -X -0 "$f/stored.zip" big.bin numbers.txt)
note stored.zip ZIP exact ZIP "zip 3.0, stored, 2.5 MB entry"
(cd "$tmp/zip" && echo "archive comment of the corpus" | zip -q -X -z "$f/commented.zip" random.bin)
note commented.zip ZIP exact ZIP "archive comment"
(cd "$tmp/zip" && zip -q -X -fd "$f/descriptors.zip" numbers.txt random.bin)
note descriptors.zip ZIP none - "data descriptors: the walk refuses them"
extended descriptors.zip exact ZIP
"$python" - "$f" <<'EOF'
import sys, docx, openpyxl
out = sys.argv[1]
d = docx.Document()
d.add_heading("Corpus letter", 0)
for i in range(300):
    d.add_paragraph("Paragraph %d of a rescued letter. " % i * 5)
d.save(out + "/letter.docx")
d = docx.Document()
d.add_picture(out + "/jfif_small.jpg")
for i in range(40):
    d.add_paragraph("Caption %d." % i)
d.save(out + "/picture.docx")
wb = openpyxl.Workbook()
for i in range(4000):
    wb.active.append([i, i * 0.25, "row %d" % i])
wb.save(out + "/table.xlsx")
wb = openpyxl.Workbook()
wb.active.title = "first"
wb.create_sheet("second").append(["a", "b", "c"])
wb.save(out + "/small.xlsx")
EOF
note letter.docx DOCX exact DOCX "python-docx"
note picture.docx DOCX exact DOCX "python-docx, with a JPEG"
note table.xlsx XLSX exact XLSX "openpyxl: docProps/app.xml first"
# Repacked by zip with [Content_Types].xml first, as office suites write it.
mkdir "$tmp/xlsx"
(cd "$tmp/xlsx" && unzip -q "$f/small.xlsx" && rm "$f/small.xlsx" &&
  zip -q -X -D "$f/small.xlsx" '[Content_Types].xml' && zip -q -X -D -r "$f/small.xlsx" . -x '[Content_Types].xml')
note small.xlsx XLSX exact XLSX "openpyxl, repacked by zip with [Content_Types].xml first"

(cd "$tmp/zip" && gcab -c -n "$f/stored.cab" numbers.txt random.bin)
note stored.cab CAB exact CAB "gcab, no compression"
(cd "$tmp/zip" && gcab -c -z -n "$f/mszip.cab" numbers.txt picture.jpg)
note mszip.cab CAB exact CAB "gcab, MSZIP"
(cd "$tmp/zip" && bsdtar --format 7zip -cf "$f/libarchive.7z" numbers.txt random.bin)
note libarchive.7z 7Z exact 7Z "libarchive, format 0.3"
(cd "$tmp/zip" && bsdtar --format 7zip --options 7zip:compression=store -cf "$f/libarchive_stored.7z" big.bin)
note libarchive_stored.7z 7Z exact 7Z "libarchive, format 0.3, stored"
(cd "$tmp/zip" && 7zz a -bd -bso0 "$f/sevenzip.7z" numbers.txt random.bin)
note sevenzip.7z 7Z none - "7-Zip writes format 0.4: not recognised"
extended sevenzip.7z exact 7Z

# What only the extended rules take: gzip (a text, a tar of pictures), a
# SQLite database, a RAR 5 archive (the public sample: no Debian tool
# writes RAR), Matroska, WebM, FLAC, Ogg Vorbis and Opus.
gzip -9 -n -c "$tmp/zip/numbers.txt" >"$f/numbers.gz"
note numbers.gz GZIP none - "gzip: not recognised by the classic rules"
extended numbers.gz exact GZ
tar -C "$f" -czf "$f/pictures.tgz" rgb24.bmp palette.png
note pictures.tgz GZIP none - "gzipped tar: not recognised by the classic rules"
extended pictures.tgz exact TGZ
sqlite3 "$f/contacts.sqlite" "create table people(id integer primary key, name text, phone text);
  with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000)
  insert into people(name, phone) select 'person ' || i, '+1 555 ' || (1000 + i) from n;
  create index by_name on people(name);"
note contacts.sqlite SQLITE none - "SQLite 3: not recognised by the classic rules"
extended contacts.sqlite exact SQLITE
rar5=$here/../../../shared/samples/rarfile-rar5-crc.rar
[[ -f $rar5 ]] || rar5=/work/shared/samples/rarfile-rar5-crc.rar
if [[ -f $rar5 ]]; then
  cp "$rar5" "$f/sample5.rar"
  note sample5.rar RAR5 none - "RAR 5: not recognised by the classic rules"
  extended sample5.rar exact RAR
fi
encode $(v 4 320x240) $(a 4 440) -c:v mpeg4 -q:v 5 -c:a flac -f matroska "$f/mpeg4_flac.mkv"
note mpeg4_flac.mkv MKV none - "Matroska: not recognised by the classic rules"
extended mpeg4_flac.mkv exact MKV
encode $(v 3 320x240) $(a 3 330) -c:v libvpx -b:v 400k -c:a libopus -f webm "$f/vp8_opus.webm"
note vp8_opus.webm WEBM none - "WebM: not recognised by the classic rules"
extended vp8_opus.webm exact WEBM
encode $(a 5 523) -c:a flac "$f/tone.flac"
note tone.flac FLAC none - "FLAC: not recognised by the classic rules"
extended tone.flac exact FLAC
encode $(a 5 659) -c:a libvorbis "$f/tone.ogg"
note tone.ogg OGG none - "Ogg: not recognised by the classic rules"
extended tone.ogg exact OGG
encode $(a 5 784) -c:a libopus "$f/tone.opus"
note tone.opus OGG none - "Ogg: not recognised by the classic rules"
extended tone.opus exact OPUS

{
  echo '%!PS'
  for page in 1 2 3; do
    echo "/Helvetica findfont 14 scalefont setfont"
    for line in $(seq 1 40); do
      echo "72 $((760 - line * 16)) moveto (Page $page, line $line of the corpus document.) show"
    done
    echo "newpath 100 100 moveto 300 $((200 + page * 50)) lineto 5 setlinewidth stroke showpage"
  done
} >"$tmp/doc.ps"
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile="$f/ghostscript.pdf" "$tmp/doc.ps"
note ghostscript.pdf PDF exact PDF "Ghostscript pdfwrite"
qpdf --linearize "$f/ghostscript.pdf" "$f/linearized.pdf"
note linearized.pdf PDF exact PDF "qpdf, linearised: first trailer's offset is 0"
# A page holding a JPEG picture, by Ghostscript's own viewjpeg.ps.
viewjpeg=$(ls /usr/share/ghostscript/*/lib/viewjpeg.ps | head -n 1)
gs -q -dBATCH -dNOPAUSE -dSAFER --permit-file-read="$f/" -sDEVICE=pdfwrite -sOutputFile="$tmp/image.pdf" \
  "$viewjpeg" -c "($f/exif_dated.jpg) viewJPEG showpage"
qpdf --object-streams=generate "$tmp/image.pdf" "$f/object_streams.pdf"
note object_streams.pdf PDF exact PDF "qpdf, object streams, a JPEG page"

cp /usr/share/common-licenses/GPL-3 "$f/license.txt"
note license.txt TEXT noise - "plain text"
seq 1 100000 | sed 's/$/ corpus line/' >"$f/lines.txt"
note lines.txt TEXT noise - "plain text, 1.8 MB"
noise "$f/random_small.bin" 4096 51
note random_small.bin RANDOM noise - "random bytes"
noise "$f/random_large.bin" 2000000 52
note random_large.bin RANDOM noise - "random bytes"
cp /bin/true "$f/true.elf"
note true.elf ELF noise - "copy of /bin/true"
cp /bin/bash "$f/bash.elf"
note bash.elf ELF noise - "copy of /bin/bash"

listed=$(cut -f1 "$table" | sort)
present=$(ls "$f" | sort)
[[ $listed == "$present" ]] || { echo "corpus table and files differ:" >&2; diff <(echo "$listed") <(echo "$present") >&2; exit 1; }
{
  printf 'name\tsha256\tsize\tkind\toutcome\textension\tnote\textended\textended_extension\n'
  while IFS=$'\t' read -r name kind outcome ext text; do
    x_outcome=$outcome x_ext=$ext
    while IFS=$'\t' read -r x_name o e; do
      [[ $x_name == "$name" ]] && x_outcome=$o x_ext=$e
    done <"$table.extended"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(sha256sum "$f/$name" | cut -d' ' -f1)" \
      "$(stat -c %s "$f/$name")" "$kind" "$outcome" "$ext" "$text" "$x_outcome" "$x_ext"
  done <"$table"
} >"$out.new/corpus.tsv"
# A file that holds the start of another file at a sector boundary would hand
# that start to a carver of its own; such a corpus would not say what it claims.
"$python" "$here/../scenarios/ground_truth.py" check-corpus "$out.new" >&2
rm -rf "$tmp" "$table" "$table.extended"
echo "$stamp" >"$out.new/.stamp"
rm -rf "$out"
mv "$out.new" "$out"
