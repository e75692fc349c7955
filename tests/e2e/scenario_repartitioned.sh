#!/usr/bin/env bash
# A disk without partition table or boot sector, its files at the cluster
# starts of the lost volume with noise between them, rescued as
# "Repartitioned" with 4 KiB clusters: the vote finds the phase and every file
# the rules rescue there comes back byte-identical.
#   scenario_repartitioned.sh CLI SOURCE_DIR [CACHE_DIR]
source "$(dirname "$0")/lib.sh"
source "$src_dir/tests/scenarios/e2e.sh"
run_scenario repartitioned
