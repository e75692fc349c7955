#!/usr/bin/env bash
# A FAT32 card written, partly deleted, written again over the holes and
# deleted: every file whose fragments follow each other over free sectors, or
# that lies whole, comes back byte-identical; the manifest names the rest.
#   scenario_fat32_fragmented.sh CLI SOURCE_DIR [CACHE_DIR]
source "$(dirname "$0")/lib.sh"
source "$src_dir/tests/scenarios/e2e.sh"
run_scenario fat32_fragmented
