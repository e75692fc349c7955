#!/usr/bin/env bash
# The classification pass must be bound by reading: a rescue of a page-cached
# image that holds no candidates is timed side by side with `cat IMAGE`.
# Prints both times, their ratio and the rescue's peak resident size.
#
#   bench/rescue_vs_cat.sh [CLI] [SIZE_MIB] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$root/build/snapsalvage-cli}
size_mib=${2:-1024}
rounds=${3:-5}
work=$(mktemp -d /tmp/snapsalvage-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
image=$work/blank.img

# Random bytes, so no read can be skipped, with every 512-byte sector start
# forced to a byte no signature or directory entry begins with.
head -c $((size_mib * 1048576)) /dev/urandom > "$image"
python3 - "$image" <<'PY'
import mmap, sys
with open(sys.argv[1], "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
    for off in range(0, len(m), 512):
        m[off] = 0x5A
        m[off + 11] = 0x5A
PY
cat "$image" > /dev/null  # into the page cache

now() { date +%s.%N; }
best_cat=999999 best_rescue=999999 peak_kib=0
for ((i = 0; i < rounds; i++)); do
  t0=$(now); cat "$image" > /dev/null; t1=$(now)
  out=$work/out$i && mkdir -p "$out"
  /usr/bin/time -f %M -o "$work/rss" "$cli" rescue "$image" "$out" --reason repartitioned >/dev/null
  t2=$(now)
  best_cat=$(python3 -c "print(min($best_cat, $t1 - $t0))")
  best_rescue=$(python3 -c "print(min($best_rescue, $t2 - $t1))")
  peak_kib=$(python3 -c "print(max($peak_kib, $(cat "$work/rss")))")
done
python3 - "$best_cat" "$best_rescue" "$peak_kib" "$size_mib" <<'PY'
import sys
cat, rescue, rss, size = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print(f"image {size} MiB, best of rounds: cat {cat:.3f} s, rescue {rescue:.3f} s, "
      f"ratio {rescue / cat:.2f} (limit 1.25), peak resident {rss / 1024:.1f} MiB (limit 64)")
PY
