# shellcheck shell=bash
# Sourced by the scenario builders:  source lib.sh CORPUS_DIR WORK_DIR
#
# A builder makes WORK_DIR/image.img with the real tools, writes where each
# corpus file went (WORK_DIR/placement.txt: a name per line, with the
# volume's sector ranges when the file is not whole in one piece), the
# rescue options the scenario needs (WORK_DIR/options, one per line) and,
# through make_manifest, WORK_DIR/manifest.tsv. An engine fault that a
# scenario shows is marked there with make_manifest's --fault NAME=TEXT
# (how to reproduce it): the test then reports the file without failing.
set -euo pipefail
shopt -s inherit_errexit
export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1
export PATH="$PATH:/usr/sbin:/sbin"

[[ $# -ge 2 ]] || { echo "usage: $0 CORPUS_DIR WORK_DIR" >&2; exit 1; }
corpus=$(realpath "$1")
scenario_dir=$(mkdir -p "$2" && realpath "$2")
scenarios=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
image=$scenario_dir/image.img
placement=$scenario_dir/placement.txt
options=$scenario_dir/options
: >"$placement"
: >"$options"
rm -f "$image" "$scenario_dir/manifest.tsv"

die() {
  echo "scenario: $*" >&2
  exit 1
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "missing tool '$tool' (run tools/install_deps.sh)"
  done
}
need python3 perl sha256sum

ground_truth() { /usr/bin/python3 "$scenarios/ground_truth.py" "$@"; }

# Every corpus file, in corpus order.
corpus_files() {
  awk -F'\t' 'NR > 1 { print $1 }' "$corpus/corpus.tsv"
}

file_size() { stat -c %s "$corpus/files/$1"; }

# Deterministic bytes that look like nothing.
noise_bytes() { # bytes seed
  perl -e 'srand($ARGV[1]); print pack("N*", map { int rand 4294967296 } 1 .. ($ARGV[0] + 3) / 4)' \
    "$1" "$2" | head -c "$1"
}

placed() { # name [ranges...]
  echo "$*" >>"$placement"
}

option() { # option...
  printf '%s\n' "$@" >>"$options"
}

# Placement lines for files on a FAT volume, from mshowfat; run it before the
# files are deleted.
fat_chains() { # image dos_path...
  mshowfat -i "$1" "${@:2}" | ground_truth fat-chains "$1"
}

# With SCENARIO_RULES=extended the manifest says what the extended rules make
# of each file.
make_manifest() { # sector_bytes sectors_per_cluster phase [ground_truth options...]
  local rules=()
  [[ ${SCENARIO_RULES:-classic} == extended ]] && rules=(--extended)
  ground_truth manifest --corpus "$corpus" --image "$image" --placement "$placement" \
    --sector "$1" --spc "$2" --phase "$3" "${rules[@]}" "${@:4}" --out "$scenario_dir/manifest.tsv"
}
