#!/usr/bin/env bash
# The largest scenario, side by side with PhotoRec: a disk image of at least
# 2 GiB without partition table or boot sector, holding the test corpus over
# and over at the cluster starts of a lost volume, with noise and sparse
# holes between the files. One run measures, on the page-cached image, each
# after a sync:
#   cat IMAGE > /dev/null
#   snapsalvage-cli rescue IMAGE OUT --types jpg,bmp,png,raw --reason repartitioned --cluster 4K
#   cat OUT/* > ONE_FILE (the rescue's own files written once more: the cost
#     of the writing alone, which no rescue of them can go below)
#   snapsalvage-cli rescue IMAGE OUT --extended --types all --reason repartitioned --cluster 4K
#   photorec /log /d OUT /cmd IMAGE options,fileopt,everything,disable,<the same types>,search
#   photorec /log /d OUT /cmd IMAGE options,fileopt,everything,enable,search
#     (every type PhotoRec knows, as a user gets it by default)
# and prints the wall time, the CPU time and the peak resident size of each,
# their ratios to cat, and the per-kind recall of the classic rules, the
# extended rules and PhotoRec with every type against the image's manifest
# (a file counts when it comes back byte-identical).
#
#   bench/vs_photorec.sh [CLI] [SIZE_GIB] [WORK_DIR]
#
# With BASELINE_CLI set to another build of the program, that build runs
# too, before the others, so that a change can be judged side by side.
#
# PhotoRec comes from Debian's testdisk package, installed here when missing.
# WORK_DIR (default a temporary folder, removed at the end) needs room for
# the image and both programs' output, about three times SIZE_GIB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=$(realpath "${1:-$root/build/snapsalvage-cli}")
size_gib=${2:-2.25}
python=/usr/bin/python3
ground_truth() { "$python" "$root/tests/scenarios/ground_truth.py" "$@"; }

if ! command -v photorec >/dev/null; then
  echo "installing testdisk (PhotoRec)"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends testdisk >/dev/null
fi
[[ -x /usr/bin/time ]] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
[[ -x $cli ]] || { echo "no executable at $cli" >&2; exit 1; }

if [[ -n ${3:-} ]]; then
  work=$(mkdir -p "$3" && realpath "$3")
else
  work=$(mktemp -d /tmp/snapsalvage-vs-photorec.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
image=$work/disk.img
rm -rf "$work/ours" "$work/extended" "$work/photorec" "$work"/photorec.* "$work"/photorec-all*
mkdir -p "$work/ours" "$work/extended"

bash "$root/tests/corpus/make_corpus.sh" "$work/corpus"
ground_truth bench-image --corpus "$work/corpus" --image "$image" --size-gib "$size_gib" --out "$work/manifest.tsv"
echo "image: $(du -h --apparent-size "$image" | cut -f1) ($(du -h "$image" | cut -f1) allocated), $(($(wc -l <"$work/manifest.tsv") - 1)) files"

# PhotoRec's names for the kinds the rescue takes.
types=(jpg bmp png tif riff mov asf mpg doc zip cab 7z pdf)
fileopt=options,fileopt,everything,disable
for t in "${types[@]}"; do fileopt+=",$t,enable"; done
fileopt+=,search

cat "$image" >/dev/null # into the page cache
measure() { # label stdout command...
  local label=$1 stdout=$2
  shift 2
  # What the previous program left to write back must not slow this one.
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.$label" "$@" >"$stdout" 2>"$work/log.$label" ||
    { echo "$label failed:" >&2; tail -n 20 "$work/log.$label" >&2; exit 1; }
}
measure cat /dev/null cat "$image"
labels="cat"
if [[ -n ${BASELINE_CLI:-} ]]; then
  rm -rf "$work/baseline" && mkdir -p "$work/baseline"
  measure baseline "$work/out.baseline" "$(realpath "$BASELINE_CLI")" rescue "$image" "$work/baseline" --types jpg,bmp,png,raw --reason repartitioned --cluster 4K
  rm -rf "$work/baseline"
  labels+=" baseline"
fi
measure snapsalvage "$work/out.snapsalvage" "$cli" rescue "$image" "$work/ours" --types jpg,bmp,png,raw --reason repartitioned --cluster 4K
measure writing "$work/written.bin" bash -c 'cat "$1"/*.* ' - "$work/ours"
rm -f "$work/written.bin"
measure extended "$work/out.extended" "$cli" rescue "$image" "$work/extended" --extended --types all --reason repartitioned --cluster 4K
(cd "$work" && measure photorec "$work/out.photorec" photorec /log /d "$work/photorec" /cmd "$image" "$fileopt")
(cd "$work" && measure photorec-all "$work/out.photorec-all" photorec /log /d "$work/photorec-all" /cmd "$image" options,fileopt,everything,enable,search)
labels+=" snapsalvage writing extended photorec photorec-all"

echo
echo "command: bench/vs_photorec.sh $*  (image $size_gib GiB, $(nproc) cores)"
"$python" - "$work" $labels <<'EOF'
import sys
work = sys.argv[1]
rows = []
for label in sys.argv[2:]:
    wall, user, system, rss = open(f"{work}/time.{label}").read().split()
    rows.append((label, float(wall), float(user) + float(system), int(rss) / 1024))
cat_wall, cat_cpu = rows[0][1], rows[0][2]
print(f"| program | wall s | CPU s | peak MiB | wall / cat | CPU / cat |")
print(f"|---|---:|---:|---:|---:|---:|")
for label, wall, cpu, rss in rows:
    print(f"| {label} | {wall:.2f} | {cpu:.2f} | {rss:.1f} | {wall / cat_wall:.2f} | "
          f"{cpu / cat_cpu if cat_cpu else float('nan'):.2f} |")
EOF
echo
ground_truth recall --manifest "$work/manifest.tsv" --ours "$work/ours" --extended "$work/extended" \
  --photorec "$work"/photorec-all.*/
