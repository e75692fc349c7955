#!/usr/bin/env bash
# Installs what is missing, builds, makes a sample card image whose photos
# were deleted, and rescues them into build/rescued/, printing the summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install_deps.sh"
"$root/tools/build.sh" snapsalvage-cli
"$root/tools/make_sample_image.sh" "$root/build/sample"
rm -rf "$root/build/rescued"
mkdir -p "$root/build/rescued"
"$root/build/snapsalvage-cli" rescue "$root/build/sample/card.img" "$root/build/rescued"
ls -l "$root/build/rescued"
