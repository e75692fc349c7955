#!/usr/bin/env bash
# The outcome of a classic rescue of a card, as one text: the exit code, the
# command line's output, every rescued file's SHA-256, and both reports with
# their times masked. Two builds whose classic rules agree give the same
# text for the same card.
#   tests/golden/classic_outcome.sh CLI CARD.img
set -euo pipefail
cli=$(realpath "${1:?usage: classic_outcome.sh CLI CARD.img}")
card=$(realpath "${2:?}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$card" card.img
mkdir out
rc=0
"$cli" rescue card.img out --types jpg,bmp,png,raw >stdout.txt 2>&1 </dev/null || rc=$?
# Where this run happened and which version ran are no part of the outcome.
mask() { sed -e "s#$work#WORK#g" -e 's#<version>[^<]*<#<version>VERSION<#'; }
echo "exit code: $rc"
echo "--- output"
mask <stdout.txt
echo "--- files"
(cd out && find . -type f ! -name 'snapsalvage-report.*' -printf '%P\n' | sort | xargs -r sha256sum)
echo "--- csv"
mask <out/snapsalvage-report.csv
echo "--- xml"
sed -E 's#<(start_time|snapsalvage:end_time)>[^<]*<#<\1>TIME<#' out/snapsalvage-report.xml | mask
