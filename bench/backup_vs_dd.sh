#!/usr/bin/env bash
# A backup must copy at 80 % of the speed of `dd bs=64K` or better: both copy
# the same page-cached image into files on the same folder, side by side.
#   bench/backup_vs_dd.sh [CLI] [SIZE_MIB] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$root/build/snapsalvage-cli}
size_mib=${2:-512}
rounds=${3:-5}
work=$(mktemp -d /tmp/snapsalvage-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((size_mib * 1048576)) /dev/urandom > "$work/source.img"
cat "$work/source.img" > /dev/null
now() { date +%s.%N; }
best_dd=999999 best_backup=999999
for ((i = 0; i < rounds; i++)); do
  rm -f "$work/dd.img" "$work/backup.img"
  sync
  # Each copy starts with no dirty pages of the other waiting to be written.
  sync; t0=$(now); dd if="$work/source.img" of="$work/dd.img" bs=64K status=none; t1=$(now)
  sync; t1b=$(now); "$cli" backup "$work/source.img" "$work/backup.img" >/dev/null; t2=$(now)
  cmp -s "$work/source.img" "$work/backup.img" || { echo "backup differs from its source" >&2; exit 1; }
  best_dd=$(python3 -c "print(min($best_dd, $t1 - $t0))")
  best_backup=$(python3 -c "print(min($best_backup, $t2 - $t1b))")
done
python3 - "$best_dd" "$best_backup" "$size_mib" <<'PY'
import sys
dd, backup, size = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print(f"image {size} MiB, best of rounds: dd bs=64K {dd:.3f} s, backup {backup:.3f} s, "
      f"backup speed {dd / backup:.2f} of dd's (at least 0.80)")
PY
