#!/usr/bin/env bash
# Seed corpora for the fuzz targets, made from real files by real tools:
# the fuzzers start from inputs that reach deep into each format. Beside
# them, each type code's sample first sector, as the format table gives it
# (FORMAT_SAMPLES, the fuzz build's format_samples program; by default the
# one beside OUTPUT_DIR): a new format is seeded without a word here.
#   fuzz/make_seeds.sh OUTPUT_DIR [FORMAT_SAMPLES]
# The seeds are made once; they are made again when this script or a sample
# changes, or after OUTPUT_DIR is deleted. A tool that is missing only
# leaves its seeds out.
set -euo pipefail
out=$1
format_samples=${2:-$(dirname "$out")/fuzz/format_samples}
root=$(cd "$(dirname "$0")/.." && pwd)
export PATH="$PATH:/usr/sbin:/sbin" MTOOLS_SKIP_CHECK=1
samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
listing=
if [[ -x $format_samples ]]; then
  listing=$("$format_samples" "$samples")
else
  echo "make_seeds.sh: no $format_samples, so no samples of the formats" >&2
fi
stamp=$({ sha256sum "$0"; echo "$listing"; cat "$samples"/* 2>/dev/null || true; } | sha256sum | cut -d' ' -f1)
[[ -f $out/.done && $(cat "$out/.done") == "$stamp" ]] && exit 0
rm -rf "$out"
mkdir -p "$out"/{classify_fuzz,boot_sector_fuzz,exif_fuzz,data_file_fuzz,carver_fuzz,validator_fuzz}
files=$out/files
work=$out/work
mkdir -p "$files" "$work"
have() { command -v "$1" >/dev/null; }
# The distribution's interpreter: the document modules come as its packages.
python=/usr/bin/python3
[[ -x $python ]] || python=python3

# Pictures: baseline, progressive, grey, CMYK (Adobe segment), 4:4:4 and a
# thumbnail-sized JPEG; bitmaps of each header version; PNGs whose chunks
# the carver accepts and one with chunks it refuses; TIFFs in both byte
# orders, in strips and in tiles.
if have convert; then
  convert -seed 1 -size 64x48 plasma: "$files/plain.jpg"
  convert -seed 2 -size 64x48 plasma: -interlace Plane "$files/progressive.jpg"
  convert -seed 7 -size 64x48 plasma: -colorspace Gray "$files/grey.jpg"
  convert -seed 8 -size 64x48 plasma: -colorspace CMYK "$files/cmyk.jpg"
  convert -seed 9 -size 64x48 plasma: -sampling-factor 1x1 -quality 95 "$files/full-chroma.jpg"
  convert -seed 10 -size 160x120 plasma: "$files/thumbnail-size.jpg"
  convert -seed 3 -size 40x30 plasma: -type TrueColor BMP3:"$files/pic.bmp"
  convert -seed 4 -size 40x30 plasma: -colors 100 -compress RLE BMP3:"$files/rle.bmp"
  convert -seed 11 -size 40x30 plasma: -define bmp:subtype=RGB565 BMP:"$files/rgb565.bmp"
  convert -seed 12 -size 40x30 plasma: BMP:"$files/v5.bmp"
  convert -seed 13 -size 40x30 plasma: -colors 16 BMP2:"$files/os2.bmp" || true
  convert -seed 5 -size 40x30 plasma: -strip -define png:include-chunk=none "$files/pic.png"
  accepted_chunks=(-define "png:exclude-chunk=bKGD,tIME,tEXt,zTXt,date")
  convert -seed 14 -size 40x30 plasma: -colors 16 "${accepted_chunks[@]}" PNG8:"$files/palette.png"
  convert -seed 15 -size 40x30 plasma: -colorspace Gray -interlace PNG "${accepted_chunks[@]}" \
    "$files/grey-interlaced.png"
  convert -seed 16 -size 96x72 plasma: "${accepted_chunks[@]}" PNG48:"$files/deep.png"
  # The extended rules' pictures: ancillary chunks, GIF, WebP.
  convert -seed 17 -size 40x30 plasma: -set comment seed "$files/ancillary.png"
  convert -seed 18 -delay 10 -size 24x18 xc:red plasma: -loop 0 "$files/animation.gif"
  convert -seed 19 -size 40x30 plasma: -quality 70 "$files/lossy.webp" || true
  convert -seed 17 -size 40x30 plasma: PNG24:"$files/with-text.png"
  convert -seed 6 -size 40x30 plasma: -compress none "$files/pic.tif"
  convert -seed 18 -size 40x30 plasma: -compress LZW -endian MSB "$files/big-endian.tif"
  convert -seed 19 -size 64x64 plasma: -define tiff:tile-geometry=16x16 -compress none "$files/tiled.tif"
  if have exiftool; then
    cp "$files/plain.jpg" "$files/dated.jpg"
    exiftool -q -overwrite_original -DateTimeOriginal='2019:07:14 10:21:33' "$files/dated.jpg"
    cp "$files/progressive.jpg" "$files/dated-le.jpg"
    exiftool -q -overwrite_original -ExifByteOrder=Little-endian -DateTimeOriginal='2001:02:03 04:05:06' \
      -ThumbnailImage\<="$files/grey.jpg" "$files/dated-le.jpg" || true
    exiftool -q -overwrite_original -DateTimeOriginal='2015:03:04 05:06:08' "$files/pic.tif"
    # HEIF: a dated HEIC with a thumbnail, and an AVIF.
    if have heif-enc; then
      heif-enc -q 40 -t 16 -o "$files/dated.heic" "$files/dated.jpg" >/dev/null || true
    fi
    if have ffmpeg; then
      ffmpeg -nostdin -v error -y -i "$files/plain.jpg" -c:v libaom-av1 -still-picture 1 \
        -cpu-used 8 "$files/still.avif" || true
    fi
    exiftool -q -overwrite_original -DateTimeOriginal='2016:04:05 06:07:08' "$files/big-endian.tif"
  fi
fi

# Sound and video: RIFF (AVI with both streams and an index, WAVE), ISO
# media of each brand family and box order (moov first, mdat first,
# fragments), ASF with video and audio only, MPEG-1 and MPEG-2 program
# streams.
if have ffmpeg; then
  ff() { ffmpeg -nostdin -loglevel error "$@" || true; }
  video=(-f lavfi -i testsrc=duration=0.3:size=64x48:rate=5)
  tone=(-f lavfi -i sine=duration=0.2)
  ff "${video[@]}" -y "$files/clip.avi"
  ff "${video[@]}" "${tone[@]}" -c:v mpeg4 -c:a pcm_s16le -shortest -y "$files/with-sound.avi"
  ff "${tone[@]}" -y "$files/tone.wav"
  ff "${video[@]}" -y "$files/clip.mp4"
  ff "${video[@]}" -c:v mpeg4 -movflags +faststart -y "$files/moov-first.mp4"
  ff "${video[@]}" -c:v mpeg4 -movflags frag_keyframe+empty_moov -y "$files/fragmented.mp4"
  ff "${video[@]}" -c:v mpeg4 -y "$files/clip.mov"
  ff -f lavfi -i testsrc=duration=0.3:size=176x144:rate=5 -c:v h263 -y "$files/clip.3gp"
  ff "${tone[@]}" -c:a aac -y "$files/tone.m4a"
  ff "${video[@]}" -c:v wmv2 -f asf -y "$files/clip.wmv"
  ff "${tone[@]}" -c:a wmav2 -y "$files/tone.wma"
  ff -f lavfi -i testsrc=duration=0.3:size=64x48:rate=25 -c:v mpeg1video -f mpeg -y "$files/clip.mpg"
  # The extended rules' media: Matroska and WebM (one written to a pipe,
  # of unknown size), FLAC, Ogg Vorbis and Opus.
  ff "${video[@]}" "${tone[@]}" -c:v mjpeg -c:a flac -shortest -y "$files/clip.mkv"
  ff "${video[@]}" -c:v mjpeg -f matroska - >"$files/piped.mkv"
  ff "${tone[@]}" -c:a libopus -y "$files/tone.webm"
  ff "${tone[@]}" -y "$files/tone.flac"
  ff "${tone[@]}" -c:a libvorbis -y "$files/tone.ogg"
  ff "${tone[@]}" -c:a libopus -y "$files/tone.opus"
  ff -f lavfi -i testsrc=duration=0.3:size=64x48:rate=25 "${tone[@]}" -c:v mpeg1video -c:a mp2 \
    -f mpeg -shortest -y "$files/with-sound.mpg"
  ff -f lavfi -i testsrc=duration=0.3:size=64x48:rate=25 -c:v mpeg2video -f vob -y "$files/clip.vob"
  ff -f lavfi -i testsrc=size=64x48 -frames:v 1 -c:v mjpeg -y "$files/encoder.jpg"
  # The extended rules' audio and video as phones, cameras and players write
  # them: MP3 with and without a tag, MPEG-2 for DVD, transport streams of
  # both packet sizes, an M4V, a fragmented MP4, ASF through a pipe.
  ff "${tone[@]}" -c:a libmp3lame -metadata title=seed -write_id3v1 1 -y "$files/tagged.mp3"
  ff "${tone[@]}" -c:a libmp3lame -id3v2_version 0 -write_xing 0 -y "$files/bare.mp3"
  ff -f lavfi -i testsrc=duration=0.3:size=64x48:rate=25 "${tone[@]}" -c:v mpeg2video -c:a mp2 \
    -f dvd -shortest -y "$files/dvd.vob"
  ff -f lavfi -i testsrc=duration=0.3:size=64x48:rate=25 -c:v mpeg2video -f mpegts -y "$files/clip.ts"
  ff -f lavfi -i testsrc=duration=0.3:size=64x48:rate=25 -c:v mpeg2video -f mpegts \
    -mpegts_m2ts_mode 1 -y "$files/clip.mts"
  ff "${video[@]}" -c:v mpeg4 -brand "M4V " -f mp4 -y "$files/clip.m4v"
  ff "${video[@]}" -c:v wmv2 -f asf - >"$files/streamed.wmv"
fi
# A drawing in RIFF: no tool here writes one, so a WAVE file wears its form.
if [[ -f $files/tone.wav ]]; then
  cp "$files/tone.wav" "$files/drawing-riff.cdr"
  printf 'CDR9' | dd of="$files/drawing-riff.cdr" bs=1 seek=8 conv=notrunc status=none
fi

# Archives: ZIP with several entries, stored and deflated, with a comment,
# streamed (data descriptors) and in ZIP64 form; a drawing package;
# cabinet; 7z in both format versions (the classic carver takes only 0.3);
# gzip and a gzipped tar; a SQLite database.
if have zip && [[ -f $files/pic.bmp && -f $files/pic.png ]]; then
  (
    cd "$files"
    zip -q archive.zip pic.bmp pic.png
    zip -q -0 stored.zip pic.bmp rle.bmp
    zip -q multi.zip pic.bmp pic.png rle.bmp plain.jpg pic.tif
    echo "seed archive" | zip -q -z multi.zip
    zip -q - pic.bmp pic.png | cat >streamed.zip
    zip -q -fz zip64.zip pic.png
    mkdir -p "$work/content"
    cp pic.bmp "$work/content/riffData.cdr"
    (cd "$work" && zip -q "$files/drawing.cdr.zip" content/riffData.cdr && zip -q -j "$files/drawing.cdr.zip" "$files/pic.png")
  ) || true
fi
if have gcab && [[ -f $files/pic.bmp ]]; then
  (cd "$files" && gcab -c archive.cab pic.bmp && gcab -c -z compressed.cab pic.bmp pic.png)
fi
if have 7zz && [[ -f $files/pic.bmp ]]; then
  (cd "$files" && 7zz a -bd -bso0 -bsp0 archive.7z pic.bmp pic.png && 7zz a -bd -bso0 -bsp0 -m0=Copy stored.7z pic.bmp) || true
  for f in "$files/archive.7z" "$files/stored.7z"; do
    [[ -f $f ]] || continue
    cp "$f" "${f%.7z}-v03.7z"
    printf '\003' | dd of="${f%.7z}-v03.7z" bs=1 seek=7 conv=notrunc status=none
  done
fi
if [[ -f $files/pic.bmp ]]; then
  gzip -9 -c "$files/pic.bmp" >"$files/pic.bmp.gz"
  (cd "$files" && tar czf archive.tgz pic.bmp pic.png) || true
fi
if have sqlite3; then
  sqlite3 "$files/contacts.sqlite" "create table people(name text, phone text);
    insert into people values ('seed', '0123'); create index by_name on people(name);" || true
fi

# Documents: OOXML from the document modules (a text document lists its
# content types first, a workbook does not); compound files from libgsf
# (a text document with a stream larger than one FAT sector maps, a
# workbook) and from msitools; PDFs from Ghostscript, linearised and with
# object streams from qpdf.
"$python" - "$files" <<'EOF' || true
import sys
folder = sys.argv[1]
try:
    import docx
    document = docx.Document()
    document.add_paragraph("seed")
    document.save(folder + "/document.docx")
except ImportError:
    pass
try:
    import openpyxl
    book = openpyxl.Workbook()
    book.active["A1"] = "seed"
    book.save(folder + "/book.xlsx")
except ImportError:
    pass
EOF
if have gsf && [[ -f $files/pic.bmp && -f $files/pic.tif ]]; then
  mkdir -p "$work/doc" "$work/xls"
  for _ in {1..20}; do cat "$files/pic.bmp"; done >"$work/doc/WordDocument"
  printf 'table' >"$work/doc/1Table"
  cp "$files/pic.tif" "$work/xls/Workbook"
  (cd "$work/doc" && gsf createole "$files/text.doc" WordDocument 1Table >/dev/null 2>&1) || true
  (cd "$work/xls" && gsf createole "$files/book.xls" Workbook >/dev/null 2>&1) || true
fi
if have msibuild && [[ -f $files/pic.bmp ]]; then
  if msibuild "$files/package.msi" -s "seed"; then
    msibuild "$files/package.msi" -a Binary.seed "$files/pic.bmp" || true
  fi
fi
if have gs; then
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$files/document.pdf" \
    -c "/Helvetica findfont 12 scalefont setfont 72 720 moveto (seed) show showpage showpage" || true
  if have qpdf && [[ -f $files/document.pdf ]]; then
    qpdf --linearize "$files/document.pdf" "$files/linearised.pdf" || true
    qpdf --object-streams=generate "$files/document.pdf" "$files/object-streams.pdf" || true
  fi
fi

cp "$root"/../shared/samples/* "$files/" 2>/dev/null || true
rm -f "$files"/*.md
rm -rf "$work"

for f in "$files"/*; do
  name=${f##*/}
  head -c 512 "$f" > "$out/classify_fuzz/$name"
  head -c 65536 "$f" > "$out/exif_fuzz/$name"
done
# The validator target's first byte picks the decoder: 0 GIF, 1 WebP, 2 HEIF,
# 3 PDF, 4 media (what libavformat demuxes: Matroska, FLAC, Ogg, MP3, MPEG, ISO,
# AVI, ASF).
for f in "$files"/*; do
  case $f in
    *.gif) kind=0 ;;
    *.webp) kind=1 ;;
    *.heic|*.avif) kind=2 ;;
    *.pdf) kind=3 ;;
    *.mkv|*.webm|*.flac|*.ogg|*.opus|*.mp3|*.vob|*.ts|*.mts|*.m4v|*.wmv|*.avi) kind=4 ;;
    *) continue ;;
  esac
  [[ $(stat -c %s "$f") -le 200000 ]] || continue
  { printf '%b' "\\x0$kind"; cat "$f"; } > "$out/validator_fuzz/${f##*/}"
done
# The carver target's first byte picks the carver by its type code (a byte
# that is no carved code picks one by its place among them); the second
# byte's top bit chooses every type (so the file is read and written), its
# low bits the cluster size. Each file is offered to every carver of its
# family, chosen and not chosen.
#   1 JpegApp 2 JpegOther 4 Bmp 9 Png 14 TiffRaw 25 X3f 26 Raf 7 RiffAvi
#   27 CorelRiff 19 IsoMp4 13 AsfFileProps 20 AsfOther 31 Mpeg1PsStart
#   5 OleCompound 16 Zip 28 CorelZip 21 Ooxml 15 Rar 17 Cab 18 SevenZip 22 Pdf
#   3 Gif89a 36 Gif87a 37 RiffWebp 38 Heif 39 CanonCr3 40 Gzip 41 Sqlite3
#   42 Rar5 43 SevenZipAnyVersion 44 Matroska 45 Flac 46 Ogg 8 Id3Audio
#   47 Mp3Frame 29 Mpeg2PsStart 50 DvdNavPack 48 MpegTsPat 49 M2tsPat (the
#   extended rules' own: flag 64)
carvers_of() {
  case $1 in
    *.jpg|*.jpeg) echo 1 ;;
    *.bmp) echo 4 ;;
    *.png) echo 9 ;;
    *.tif|*.cr2|*.nef|*.orf|*.rw2|*.dng) echo 14 ;;
    *.x3f) echo 25 ;;
    *.raf) echo 26 ;;
    *.avi|*.wav) echo 7 27 ;;
    *.webp) echo 37 7 ;;
    *.heic|*.avif) echo 38 19 ;;
    *.cr3) echo 39 19 ;;
    *.gif) echo 3 36 ;;
    *.cdr) echo 27 7 ;;
    *.mp4|*.mov|*.3gp|*.m4a|*.m4v) echo 19 ;;
    *.wmv|*.wma) echo 13 20 ;;
    *.mpg) echo 31 29 ;;
    *.vob) echo 29 50 31 ;;
    *.mts) echo 49 31 ;;
    *.ts) echo 48 ;;
    *.mp3) echo 8 47 ;;
    *.doc|*.xls|*.msi) echo 5 ;;
    *.cdr.zip) echo 28 16 ;;
    *.zip) echo 16 21 ;;
    *.docx|*.xlsx) echo 21 16 ;;
    *.rar) echo 15 42 ;;
    *.cab) echo 17 ;;
    *.7z) echo 18 43 ;;
    *.gz|*.tgz) echo 40 ;;
    *.sqlite) echo 41 ;;
    *.mkv|*.webm) echo 44 ;;
    *.flac) echo 45 ;;
    *.ogg|*.opus|*.ogv) echo 46 ;;
    *.pdf) echo 22 ;;
    *) echo "make_seeds.sh: no carver for $1" >&2; return 1 ;;
  esac
}
byte() { printf '%b' "\\x$(printf %02x "$1")"; }
for f in "$files"/*; do
  [[ $(stat -c %s "$f") -le 1000000 ]] || continue
  for index in $(carvers_of "$f"); do
    for flags in 128 1 192; do
      { byte "$index"; byte "$flags"; cat "$f"; } > "$out/carver_fuzz/${f##*/}.$index.$flags"
    done
  done
done

# The formats' samples: the classifier's target takes each, the carver
# target offers each carved one to its own carver, as the real files are.
while read -r name code carved; do
  [[ -n $name ]] || continue
  cp "$samples/$name" "$out/classify_fuzz/$name"
  ((carved)) || continue
  for flags in 128 1 192; do
    { byte "$code"; byte "$flags"; cat "$samples/$name"; } > "$out/carver_fuzz/$name.$code.$flags"
  done
done <<<"$listing"

# Starts of real volumes, each as long as the detection reads (past the
# first sector of the first FAT), then the volume's size in 512-byte units
# as the boot_sector_fuzz target takes it.
volume_seed() {
  local name=$1 size=$2
  shift 2
  local img=$work/$name.img
  mkdir -p "$work"
  rm -f "$img"
  truncate -s "$size" "$img"
  if "$@" "$img" >/dev/null 2>&1; then
    local head
    head=$("$python" - "$img" <<'EOF'
import struct, sys
sector = open(sys.argv[1], "rb").read(512)
bytes_per_sector = struct.unpack_from("<H", sector, 11)[0] or 512
reserved = struct.unpack_from("<H", sector, 14)[0]
is_fat = sector[0x36:0x39] == b"FAT" or sector[0x52:0x55] == b"FAT"
fat_start = reserved * bytes_per_sector if is_fat else 0
print(max(4096, (fat_start + bytes_per_sector + 4095) // 4096 * 4096))
EOF
)
    { head -c "$head" "$img"; "$python" -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<I", int(sys.argv[1]) // 512))' \
        "$(stat -c %s "$img")"; } > "$out/boot_sector_fuzz/$name"
  fi
  rm -f "$img"
}
volume_seed fat12 1440K mkfs.vfat -F 12
volume_seed fat12-clusters8 4M mkfs.vfat -F 12 -s 8 -R 3
volume_seed fat16 16M mkfs.vfat -F 16
volume_seed fat16-sector2048 64M mkfs.vfat -F 16 -S 2048
volume_seed fat32 34M mkfs.vfat -F 32
volume_seed fat32-sector4096 64M mkfs.vfat -F 32 -S 4096
volume_seed exfat 8M mkfs.exfat
volume_seed exfat-cluster64k 32M mkfs.exfat -c 64K
volume_seed ntfs 8M mkntfs -F -Q
volume_seed ntfs-sector4096 16M mkntfs -F -Q -s 4096 -c 8192
rm -rf "$work"

[[ -f $root/build/Snapsalvage.dll ]] && cp "$root/build/Snapsalvage.dll" "$out/data_file_fuzz/" || true
printf 'seed' > "$out/data_file_fuzz/plain"
echo "$stamp" > "$out/.done"
