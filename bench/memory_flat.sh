#!/usr/bin/env bash
# Peak memory of rescues whose files are large: a 60 MB bitmap, a 100 MB PNG,
# a 100 MB JPEG, a 100 MB compound document (claimed while its type is not
# chosen) and a 2 GB AVI, laid one after another on an image without a file
# system. Prints, for each CLI given, the peak resident size of the whole
# rescue (the validator process included) and its wall time.
#   memory_flat.sh CACHE_DIR CLI [CLI...]
set -euo pipefail
cache=$1
shift
mkdir -p "$cache"
here=$(cd "$(dirname "$0")" && pwd)
image=$cache/large_files.img

make_files() {
  cd "$cache"
  [[ -s big.bmp ]] || convert -seed 1 -size 4500x4500 xc: +noise Random -depth 8 BMP3:big.bmp
  # Only the chunks every PNG reader knows, as the default rules accept.
  [[ -s big.png ]] || convert -seed 2 -size 5750x5750 xc: +noise Random -depth 8 \
    -define png:exclude-chunks=all -define png:compression-level=1 PNG24:big.png
  [[ -s big.jpg ]] || convert -seed 3 -size 6000x6000 xc: +noise Random -quality 100 \
    -sampling-factor 1x1 big.jpg
  [[ -s big.doc ]] || python3 "$here/make_compound_file.py" big.doc 100000000
  [[ -s big.avi ]] || ffmpeg -loglevel error -f lavfi -i testsrc=size=1280x720:rate=25 -t 58 \
    -c:v rawvideo -pix_fmt yuv420p big.avi
}

if [[ ! -s $image ]]; then
  make_files
  rm -f "$image.part"
  for f in big.bmp big.png big.jpg big.doc big.avi; do
    cat "$cache/$f" >>"$image.part"
    # Each file starts on a 4 KiB boundary after a stretch of zeros.
    size=$(stat -c %s "$image.part")
    truncate -s $(((size + 4096 + 4095) / 4096 * 4096)) "$image.part"
  done
  mv "$image.part" "$image"
fi
ls -l "$cache"/big.* | awk '{ printf "%s %d MB\n", $NF, $5 / 1000000 }'

for cli in "$@"; do
  for rules in classic extended; do
    extra=()
    [[ $rules == extended ]] && extra=(--extended)
    out=$(mktemp -d "$cache/out.XXXXXX")
    /usr/bin/time -f "%M %e" -o "$cache/time.txt" "$cli" rescue "$image" "$out" --types jpg,bmp,png "${extra[@]}" \
      >"$cache/cli.txt" 2>&1 || true
    read -r rss wall <"$cache/time.txt"
    files=$(find "$out" -type f ! -name '*.xml' ! -name '*.html' ! -name '*.txt' | wc -l)
    printf '%-40s %-8s peak %4d MiB  wall %6.1f s  files %s\n' "$cli" "$rules" \
      $((rss / 1024)) "$wall" "$files"
    (cd "$out" && sha256sum -- * | sort -k2) >"$cache/sums.$rules.$(basename "$(dirname "$cli")")"
    rm -rf "$out"
  done
done
