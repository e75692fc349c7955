#!/usr/bin/env bash
# Searches must cost what they read, not what they read times the starts
# before them. Two kinds of image in which every sector is a candidate:
#  (a) ZIP local headers written with data descriptors (stored entries, the
#      rest of each sector noise), 2,500 / 5,000 / 10,000 / 20,000 sectors:
#      every start searches for its descriptor;
#  (b) every sector the first sector of some format, cycling through every
#      carved type code's start as tests/format_table_test.cpp writes it.
# Each image is rescued with --types all under the classic and the extended
# rules; prints the wall time and the files kept.
#
#   bench/signature_spam.sh [CLI...]   (default build/snapsalvage-cli)
#   SPAM_SIZES="2500 5000" SPAM_MIXED=20000 bench/signature_spam.sh CLI
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -gt 0 ]] || set -- "$root/build/snapsalvage-cli"
sizes=${SPAM_SIZES:-2500 5000 10000 20000}
mixed=${SPAM_MIXED:-20000}
work=$(mktemp -d /tmp/snapsalvage-spam-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$mixed" $sizes <<'PY'
import random, struct, sys

work, mixed, sizes = sys.argv[1], int(sys.argv[2]), [int(n) for n in sys.argv[3:]]
S = 512

def zip_spam(count, out):
    # Version 2.0, flag 8 (sizes in a descriptor after the data), stored.
    name = b"photo.jpg"
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 8, 0, 0, 0, 0, 0, 0,
                         len(name), 0) + name
    noise = random.Random(1)
    with open(out, "wb") as f:
        for _ in range(count):
            f.write(header + noise.randbytes(S - len(header)))

def starts():
    # Each carved type code's first sector: spaces, its signature, and the
    # few bytes the classifier reads beyond it.
    def sector(*parts):
        s = bytearray(b" " * S)
        for at, data in parts:
            s[at:at + len(data)] = data
        return bytes(s)
    riff = lambda form: sector((0, b"RIFF"), (8, form))
    ftyp = lambda brand: sector((0, b"\0\0\0\x18ftyp" + brand))
    zipped = lambda name: sector((0, b"PK\3\4"), (30, name))
    asf = bytes.fromhex("3026B2758E66CF11A6D900AA0062CE6C")
    props = bytes.fromhex("A1DCAB8C47A9CF118EE400C00C205365")
    return [
        sector((0, b"\xFF\xD8\xFF\xE1")), sector((0, b"\xFF\xD8\xFF\xDB")),
        sector((0, b"BM"), (6, b"\0\0\0\0")), sector((0, b"\x89PNG")),
        sector((0, b"II\x2A\x00")), sector((0, b"FOVb")),
        sector((0, b"FUJIFILMCCD-RAW ")),
        riff(b"AVI "), riff(b"WAVE"), riff(b"ACON"), riff(b"CDXA"), riff(b"CDR9"),
        riff(b"WEBP"),
        ftyp(b"mp42"), ftyp(b"3gp4"), ftyp(b"qt  "), ftyp(b"heic"), ftyp(b"crx "),
        sector((0, asf), (30, props)), sector((0, asf)),
        sector((0, bytes([0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1]))),
        sector((0, bytes.fromhex("000001BA4400040004010189C3F8"))),
        sector((0, bytes.fromhex("000001BA440004000C010189C3F8")),
               (14, bytes.fromhex("000001BB0012")), (38, bytes.fromhex("000001BF03D400"))),
        sector((0, bytes.fromhex("474000100000B0")), (188, b"\x47"), (376, b"\x47")),
        sector((4, bytes.fromhex("474000100000B0")), (196, b"\x47"), (388, b"\x47")),
        sector((0, bytes.fromhex("D0CF11E0A1B11AE1"))),
        zipped(b"photo.jpg"), zipped(b"content/riffData.cdr"), zipped(b"[Content_Types].xml"),
        sector((0, b"Rar!\x1A\x07\x00")), sector((0, b"Rar!\x1A\x07\x01\x00")),
        sector((0, b"MSCF")),
        sector((0, bytes.fromhex("377ABCAF271C0003"))),
        sector((0, bytes.fromhex("377ABCAF271C0004"))),
        sector((0, b"%PDF-1.4")), sector((0, b"GIF89a")), sector((0, b"GIF87a")),
        sector((0, bytes.fromhex("1F8B0800"))), sector((0, b"SQLite format 3")),
        sector((0, bytes.fromhex("1A45DFA3874282847765626D"))),
        sector((0, b"fLaC\x80\0\0\x22")),
        sector((0, b"OggS\0\x02"), (18, b"\0\0\0\0")),
        sector((0, b"ID3\x04\0\0\0\0\0\0")),
        sector((0, b"\xFF\xFB\x90\x64"), (417, b"\xFF\xFB\x90\x64")),
    ]

for n in sizes:
    zip_spam(n, f"{work}/zip_{n}.img")
cycle = starts()
with open(f"{work}/mixed_{mixed}.img", "wb") as f:
    for i in range(mixed):
        f.write(cycle[i % len(cycle)])
PY

images=()
for n in $sizes; do images+=("$work/zip_$n.img"); done
images+=("$work/mixed_$mixed.img")
for cli in "$@"; do
  for image in "${images[@]}"; do
    for rules in classic extended; do
      extra=()
      [[ $rules == extended ]] && extra=(--extended)
      out=$(mktemp -d "$work/out.XXXXXX")
      start=$(date +%s.%N)
      "$cli" rescue "$image" "$out" --types all "${extra[@]}" >"$work/cli.txt" 2>&1 || true
      end=$(date +%s.%N)
      files=$(find "$out" -type f ! -name 'snapsalvage-report.*' | wc -l)
      printf '%-40s %-16s %-8s wall %7.2f s  files %s\n' "$cli" "$(basename "$image" .img)" \
        "$rules" "$(python3 -c "print($end - $start)")" "$files"
      rm -rf "$out"
    done
  done
done
