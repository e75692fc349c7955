#!/usr/bin/env bash
# Screenshots of the main window in the three languages, collapsed and
# expanded, with the sample card open, under Xvfb.
#   tools/window_screenshots.sh [OUTPUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/screenshots}
missing=()
for p in xvfb xauth fonts-noto-cjk; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
"$root/tools/build.sh" window_screenshots
[[ -f $root/build/sample/card.img ]] || "$root/tools/make_sample_image.sh" "$root/build/sample" >/dev/null
mkdir -p "$out"
for locale in en_US.UTF-8 zh_CN.UTF-8 zh_TW.UTF-8; do
  LC_ALL=$locale xvfb-run -a -s "-screen 0 1280x800x24" \
    "$root/build/window_screenshots" "$out/${locale%%.*}" "$root/build/sample/card.img"
done
ls "$out"
