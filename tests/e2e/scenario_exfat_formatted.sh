#!/usr/bin/env bash
# The whole corpus on an exFAT volume formatted again after it was filled,
# rescued as "Formatted" from exFAT: every file the rules rescue comes back
# byte-identical under its first sector's name.
#   scenario_exfat_formatted.sh CLI SOURCE_DIR [CACHE_DIR]
source "$(dirname "$0")/lib.sh"
source "$src_dir/tests/scenarios/e2e.sh"
run_scenario exfat_formatted
