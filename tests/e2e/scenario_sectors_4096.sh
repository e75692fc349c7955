#!/usr/bin/env bash
# The whole corpus on a deleted FAT16 volume of 4096-byte sectors: every file
# the rules rescue comes back byte-identical under its first sector's name.
#   scenario_sectors_4096.sh CLI SOURCE_DIR [CACHE_DIR]
source "$(dirname "$0")/lib.sh"
source "$src_dir/tests/scenarios/e2e.sh"
run_scenario sectors_4096
