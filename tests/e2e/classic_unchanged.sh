#!/usr/bin/env bash
# The classic rules stay as they were: a rescue of the stored card (files of
# every kind, the camera samples, and pictures only the extended rules
# rescue) gives exactly the stored outcome, file for file and report for
# report, times aside. The outcome was taken with the build before the
# extended rules existed (tests/golden/); a change to it is a change to the
# classic rules, made only to mend a fault, with the stored text remade by
# tests/golden/classic_outcome.sh and the reason in its commit.
#   classic_unchanged.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools xz
golden=$src_dir/tests/golden
xz -dc "$golden/classic_card.img.xz" >"$work/card.img"
"$golden/classic_outcome.sh" "$cli" "$work/card.img" >"$work/outcome.txt"
diff -u "$golden/classic_outcome.txt" "$work/outcome.txt" >"$work/diff.txt" ||
  fail "the classic outcome changed:
$(head -60 "$work/diff.txt")"
echo "PASS"
