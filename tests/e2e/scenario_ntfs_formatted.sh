#!/usr/bin/env bash
# The whole corpus on an NTFS volume formatted again after it was filled,
# rescued as "Formatted" from NTFS: every file the rules rescue comes back
# byte-identical under its first sector's name.
#   scenario_ntfs_formatted.sh CLI SOURCE_DIR [CACHE_DIR]
source "$(dirname "$0")/lib.sh"
source "$src_dir/tests/scenarios/e2e.sh"
run_scenario ntfs_formatted
