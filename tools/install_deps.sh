#!/usr/bin/env bash
# Installs what building, testing and the sample rescue need, when missing.
# Debian 12, as root.
set -euo pipefail
packages=(
  g++ clang clang-format libclang-rt-14-dev cmake ninja-build pkg-config
  zlib1g-dev libjpeg62-turbo-dev libpng-dev libssl-dev qt6-base-dev qt6-translations-l10n libwebp-dev webp
  libheif-dev libheif-examples libde265-dev libqpdf-dev sqlite3 libavformat-dev libavcodec-dev libavutil-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dosfstools mtools imagemagick libimage-exiftool-perl ffmpeg
  zip unzip python3-docx python3-openpyxl python3-olefile msitools libgsf-bin
  gcab 7zip qpdf libarchive-tools ghostscript libxml2-utils ntfs-3g exfatprogs
  librsvg2-bin desktop-file-utils appstream dpkg-dev lintian bash-completion
  fdisk gdisk btrfs-progs bindfs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
