#!/usr/bin/env bash
# What is wrong before a scan is said before it, and says why: a source that
# is missing or is no file (a socket, a FIFO, a character device), an output
# folder that takes no file (refused with 25 before the scan, also for
# --report-only, which still writes its reports), and a whole disk whose
# partition runs past the disk's end (info says so; --partition reads only
# what is there).
# The read-only folder is a read-only bind mount as root (root ignores
# permission bits), a folder without write permission otherwise; skipped
# (77) at the end when neither can be made.
#   early_refusals.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools sfdisk python3

fixture=$(sample_fixture)
card=$work/card.img
cp --sparse=always "$fixture/card.img" "$card"
out=$work/out
mkdir "$out"

expect_stderr() { # text description
  grep -qF -- "$1" "$work/err.txt" || fail "$2: stderr lacks '$1'
$(last_output)"
}

# --- sources that cannot be read, each with its reason ------------------------
case_name="missing source"
for command in rescue info; do
  if [[ $command == rescue ]]; then run_cli rescue "$work/none.img" "$out"; else run_cli info "$work/none.img"; fi
  expect_rc 3 "$command of a missing source"
  expect_stderr "Failed to open file! No such file or directory" "$command of a missing source"
done

python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/socket"
mkfifo "$work/fifo"
for odd in "$work/socket" "$work/fifo" /dev/null; do
  case_name="source $odd"
  run_cli rescue "$odd" "$out"
  expect_rc 3 "rescue"
  expect_stderr "Failed to open file! Not an image file or a drive!" "rescue"
done
case_name=""
[[ -z $(ls -A "$out") ]] || fail "a refused source left files in the output folder: $(ls -A "$out")"

# --- a partition that runs past the disk's end ------------------------------
# Made on an 8 MiB disk, then the image cut to 5 MiB (10240 sectors):
# partition 2 keeps its stated 12288 sectors from sector 4096 in the table,
# of which only 6144 remain; partition 1 lies whole before the cut.
case_name="partition past the disk's end"
disk=$work/cut.img
truncate -s 8M "$disk"
sfdisk -q "$disk" <<'EOF'
label: dos
start=2048, size=2048, type=83
start=4096, size=12288, type=83
EOF
truncate -s 5M "$disk"
run_cli info "$disk"
expect_rc 0 "info"
expect_stdout_line "  (runs past the disk's end: only 6144 sectors of it are there)" "info"
[[ $(grep -c "runs past the disk's end" "$work/out.txt") -eq 1 ]] ||
  fail "only partition 2 runs past the end
$(last_output)"
grep -A1 '^partition 1:' "$work/out.txt" | grep -q "runs past" && fail "partition 1 fits, yet has the note"
run_cli info "$disk" --partition 2
expect_rc 0 "info --partition 2"
expect_stdout_line "Total Sectors: 6144" "info --partition 2"
run_cli rescue "$disk" "$out" --partition 2 --last 10239
expect_rc 0 "rescue of the partition to the disk's last sector"
run_cli rescue "$disk" "$out" --partition 2 --last 10240
expect_rc 9 "rescue of the partition past the disk's last sector"
rm -f "$out"/snapsalvage-report.*
case_name=""

# --- an output folder that takes no file ------------------------------------
# /proc takes no file, whoever asks.
case_name="/proc as the output folder"
run_cli rescue "$card" /proc
expect_rc 25 "rescue"
expect_stderr "The output folder does not take files: /proc (" "rescue"
case_name=""

ro=$work/readonly
mkdir "$ro"
how=""
if ((EUID == 0)); then
  if mount --bind "$ro" "$ro" 2>/dev/null; then
    cleanup_steps+=("umount '$ro' 2>/dev/null || umount -l '$ro'")
    mount -o remount,bind,ro "$ro" 2>/dev/null && how="read-only bind mount"
  fi
  if [[ -z $how ]] && command -v chattr >/dev/null && chattr +i "$ro" 2>/dev/null; then
    cleanup_steps+=("chattr -i '$ro'")
    how="immutable folder"
  fi
else
  chmod 555 "$ro"
  cleanup_steps+=("chmod 755 '$ro'")
  how="folder without write permission"
fi
[[ -n $how ]] || skip "no read-only folder can be made here (no mounts, no chattr)"
touch "$ro/probe" 2>/dev/null && skip "the $how still takes files"

for extra in "" --report-only; do
  case_name="$how${extra:+ $extra}"
  start=$(date +%s%N)
  run_cli rescue "$card" "$ro" $extra
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  expect_rc 25 "rescue"
  expect_stderr "The output folder does not take files: $ro (" "rescue"
  grep -qE "Read-only file system|Permission denied|Operation not permitted" "$work/err.txt" ||
    fail "no reason given
$(last_output)"
  # Refused before the scan: no scan line, no summary.
  grep -q "Rescued file" "$work/out.txt" && fail "the scan ran before the refusal
$(last_output)"
  echo "refused in ${elapsed_ms} ms ($case_name)"
done
case_name=""

# A folder that takes files keeps no trace of the probe.
run_cli rescue "$card" "$out" --report-only
expect_rc 0 "report-only into a writable folder"
[[ -z $(find "$out" -name '.snapsalvage-probe-*') ]] || fail "the probe file stayed behind"
echo "PASS"
