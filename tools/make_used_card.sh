#!/usr/bin/env bash
# Makes a FAT32 card image used the way a camera card is used for a while:
# photos written until the card is full, a third of them deleted, the card
# filled again, three rounds, then everything deleted. The camera (mtools)
# puts new photos in the holes the deleted ones left, so many lie in two or
# more pieces around older photos. Writes the image, the photos and where
# each photo's clusters lay, for checking a rescue and for measuring
# reassembly.
#
#   tools/make_used_card.sh OUTPUT_DIR [SEED]
#
# SEED (default 7) picks the plasma and which third goes in each round:
# another seed, another card of the same kind.
#
# OUTPUT_DIR receives card.img, photos/ (every photo ever written),
# manifest.txt ("sha256 name shooting-time" a line) and chains.txt ("name
# first-last first-last..." a line, in sectors, one range per fragment).
set -euo pipefail
out=${1:?usage: make_used_card.sh OUTPUT_DIR [SEED]}
seed=${2:-7}
rm -rf "$out/photos"
mkdir -p "$out/photos"
cd "$out"
export TZ=UTC MTOOLS_SKIP_CHECK=1
export PATH="$PATH:/usr/sbin:/sbin"
for tool in convert exiftool mkfs.vfat mcopy mdel mdir mshowfat; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

# The same camera for every photo: one size family, one quality, the same
# tables, an EXIF block with the shooting time and a thumbnail. The photos
# are views of one large plasma (noise that compresses like a photograph),
# each cut from another place of it, all in one run of convert. Made before
# the rounds, more than they use.
sizes=(800x600 1024x768 640x480 960x720)
convert -seed "$seed" -size 2400x1800 plasma:fractal big.miff
views=()
for ((i = 1; i <= 120; i++)); do
  views+=('(' +clone -crop "${sizes[i % 4]}+$(((i * 397) % 1300))+$(((i * 263) % 1000))" +repage
    -quality 88 -write "$(printf 'photos/IMG_%04d.JPG' "$i")" +delete ')')
done
convert big.miff "${views[@]}" null: 2>/dev/null || [[ -f photos/IMG_0120.JPG ]]
rm big.miff
mkdir thumbs
mogrify -path thumbs -thumbnail 160x120 -quality 75 photos/*.JPG
exiftool -q -overwrite_original -Make=Snapsalvage -Model=UsedCard \
  '-DateTimeOriginal=2023:06:01 12:00:00' '-ThumbnailImage<=thumbs/%f.JPG' photos
rm -r thumbs
made=0  # photos given to the card so far, in the order of their numbers

truncate -s 72M card.img
mkfs.vfat -F 32 -s 2 -S 512 -i 5EED0C4D -n USEDCARD card.img >/dev/null
mmd -i card.img ::DCIM
# Most of the card holds what the rounds never touch (older pictures the
# user keeps, here noise), so that a few dozen photos fill it.
head -c $((66 * 1048576)) /dev/zero |
  openssl enc -aes-128-ctr -K 0123456789abcdef0123456789abcdef -iv 00000000000000000000000000000000 -nosalt >filler.bin
mcopy -i card.img filler.bin ::DCIM/KEEP.BIN
rm filler.bin

free_bytes() {
  mdir -i card.img ::DCIM | awk '/bytes free/ { gsub(/ /, "", $0); sub(/bytesfree/, ""); print $0 }'
}
on_card=()
fill() { # writes photos while the next one fits
  local name size free written=()
  free=$(free_bytes)
  for (( ; ; )); do
    name=$(printf 'IMG_%04d.JPG' $((made + 1)))
    if [[ ! -f photos/$name ]]; then
      echo "make_used_card.sh: more photos needed" >&2
      exit 1
    fi
    # Whole 1 KiB clusters; the margin covers the folder's growth.
    size=$((($(stat -c %s "photos/$name") + 1023) / 1024 * 1024))
    ((size + 65536 <= free)) || break
    made=$((made + 1))
    mcopy -i card.img "photos/$name" "::DCIM/$name"
    free=$((free - size))
    written+=("::DCIM/$name")
    on_card+=("$name")
  done
  # Where each photo of the round lies, before any is deleted.
  if ((${#written[@]})); then mshowfat -i card.img "${written[@]}" >>fat.txt; fi
}
# A third of the photos on the card, chosen by a fixed seed.
delete_third() { # seed
  local -a keep=() gone=()
  local name i=0
  for name in "${on_card[@]}"; do
    i=$((i + 1))
    if (((i * seed + $1) % 3 == 0)); then gone+=("$name"); else keep+=("$name"); fi
  done
  for name in "${gone[@]}"; do mdel -i card.img "::DCIM/$name"; done
  on_card=("${keep[@]}")
}

: >fat.txt
fill
delete_third 1
fill
delete_third 2
fill
mdeltree -i card.img ::DCIM

# Only the photos the card was given.
for f in photos/*.JPG; do
  n=$(basename "$f" .JPG)
  ((10#${n#IMG_} <= made)) || rm "$f"
done
: >manifest.txt
for f in photos/*.JPG; do
  echo "$(sha256sum "$f" | cut -d' ' -f1) $(basename "$f") 2023-06-01 12:00:00" >>manifest.txt
done

# mshowfat prints "::DCIM/NAME <first-last> <first-last>..." in clusters:
# turned into sectors of the image.
perl -e '
  open my $f, "<:raw", "card.img" or die; read $f, my $b, 512;
  my ($bps, $spc, $res, $fats, $spf) = unpack("x11 v C v C x19 V", $b);
  my $data = $res + $fats * $spf;
  open my $fat, "<", "fat.txt" or die;
  while (<$fat>) {
    my ($path, @ranges) = split;
    $path =~ s{.*/}{};
    my @sectors;
    for (@ranges) {
      my ($a, $z) = /<(\d+)-(\d+)>/ or next;
      push @sectors, ($data + ($a - 2) * $spc) . "-" . ($data + ($z - 1) * $spc - 1);
    }
    print join(" ", $path, @sectors), "\n";
  }' >chains.txt
rm fat.txt
