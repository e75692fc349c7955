#!/usr/bin/env bash
# Screenshots of the program in the three languages, with the sample card
# open: the main window collapsed, expanded and with the extended rules, then
# a rescue's search and recovery windows, end message and results window, on
# a bare Xvfb screen and under a window manager (openbox).
#   tools/window_screenshots.sh [OUTPUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/screenshots}
missing=()
for p in xvfb xauth fonts-noto-cjk openbox qt6-translations-l10n; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
"$root/tools/build.sh" window_screenshots
[[ -f $root/build/sample/card.img ]] || "$root/tools/make_sample_image.sh" "$root/build/sample" >/dev/null
mkdir -p "$out"
rescued=$(mktemp -d)
trap 'rm -rf "$rescued"' EXIT
for manager in bare openbox; do
  for locale in en_US.UTF-8 zh_CN.UTF-8 zh_TW.UTF-8; do
    folder="$rescued/$manager-${locale%%.*}"
    mkdir -p "$folder"
    LC_ALL=$locale xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
      if [[ $1 == openbox ]]; then openbox >/dev/null 2>&1 & sleep 1; fi
      "$2" "$3" "$4" "$5"' _ "$manager" "$root/build/window_screenshots" \
      "$out/$manager-${locale%%.*}" "$root/build/sample/card.img" "$folder"
  done
done
ls "$out"
