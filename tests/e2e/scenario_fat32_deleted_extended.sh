#!/usr/bin/env bash
# The whole corpus on a FAT32 volume whose files were deleted, rescued under
# the extended rules: every file they rescue (the classic rules' files, and
# GIF, WebP, HEIC, AVIF, CR3 and PNG with ancillary chunks besides) comes
# back byte-identical under its first sector's name.
#   scenario_fat32_deleted_extended.sh CLI SOURCE_DIR [CACHE_DIR]
source "$(dirname "$0")/lib.sh"
source "$src_dir/tests/scenarios/e2e.sh"
run_scenario fat32_deleted extended
