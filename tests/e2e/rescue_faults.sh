#!/usr/bin/env bash
# What a rescue meets that must never pass for a plain success: a damaged
# boot sector, a source that is empty, a FIFO, or ends early, an inverted
# date range, a report the output disk cannot take, a second rescue into the
# same folder, a file cut short by the end of the source, and a Ctrl-C.
# The cases that mount, loop or signal need root; they are skipped without.
#   rescue_faults.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
mapfile -t all < <(awk '{ print $2 }' "$fixture/manifest.txt")

# Starts the CLI in the background on a source, waits until it has the
# source open and holds it stopped there: what the test does next happens
# while the rescue is known to be under way. Sets $pid.
start_stopped() { # source cli_argument...
  local source=$1 i
  shift
  "$cli" "$@" >"$work/bg-out.txt" 2>"$work/bg-err.txt" </dev/null &
  pid=$!
  for ((i = 0; i < 1000; i++)); do
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF -- "$source"; then break; fi
    sleep 0.01
  done
  kill -STOP "$pid" || fail "the run ended before it could be held"
}
# Lets the held run go on in small steps until a condition holds.
hold_until() { # command...
  local i
  for ((i = 0; i < 1000; i++)); do
    "$@" && return 0
    kill -CONT "$pid"
    sleep 0.005
    kill -STOP "$pid"
  done
  fail "the run never reached: $*"
}
holds_folder_lock() { grep -qE "FLOCK +ADVISORY +WRITE +$pid " /proc/locks; }
catches_ctrl_c() { (((16#$(awk '/^SigCgt/ { print $2 }' "/proc/$pid/status") & 2) != 0)); }
# Lets it go on and waits for it; its exit code lands in $bg_rc.
finish_stopped() {
  kill -CONT "$pid"
  bg_rc=0
  wait "$pid" || bg_rc=$?
}

# --- A boot sector with one damaged field still names FAT32; the geometry
# it gives would steer the scan past every photo. It is not used, the user
# is told, and every photo comes back as from a repartitioned card.
damaged_boot_sector() { # label offset bytes
  case_name="damaged boot sector: $1"
  local image=$work/damaged.img out=$work/out-damaged start
  cp --sparse=always "$fixture/card.img" "$image"
  printf "$3" | dd of="$image" bs=1 seek=$(($2)) conv=notrunc status=none
  rm -rf "$out"
  mkdir "$out"
  start=$(date +%s)
  run_cli rescue "$image" "$out"
  expect_rc 0 "rescue"
  grep -q "scanned as repartitioned" "$work/err.txt" || fail "no word of the damaged boot sector
$(last_output)"
  expect_stdout_line "Rescued file 5" "rescue"
  expect_rescued "$out" "$image" "$fixture/photos" "$fixture/manifest.txt" "$start" "${all[@]}"
  case_name=""
}
damaged_boot_sector "FAT size 0xFFFFFFFF" 0x24 '\xff\xff\xff\xff'
damaged_boot_sector "65535 reserved sectors" 0x0e '\xff\xff'
damaged_boot_sector "128 sectors per cluster" 0x0d '\x80'

# --- A FIFO is refused at once, not waited on.
mkfifo "$work/pipe"
mkdir "$work/out"
for command in info rescue; do
  case_name="FIFO as the source: $command"
  rc=0
  if [[ $command == info ]]; then
    timeout 10 "$cli" info "$work/pipe" >"$work/out.txt" 2>"$work/err.txt" || rc=$?
  else
    timeout 10 "$cli" rescue "$work/pipe" "$work/out" >"$work/out.txt" 2>"$work/err.txt" || rc=$?
  fi
  ((rc != 124)) || fail "hangs"
  expect_rc 3 "open"
  grep -q "Not an image file or a drive" "$work/err.txt" || fail "no reason given
$(last_output)"
done
case_name=""

# --- A file cut short by the end of a truncated image is written as far
# as it goes, and the report says it is truncated.
ffmpeg -v error -f lavfi -i "sine=d=3" -ar 22050 "$work/tone.wav" || fail "ffmpeg cannot make a WAV"
lay_raw "$work/cut.img" 1M zeros "$work/tone.wav" >/dev/null
truncate -s $(((7 + 40) * 512)) "$work/cut.img"
mkdir "$work/out-cut"
run_cli rescue "$work/cut.img" "$work/out-cut"
case_name="file cut by the end of the source"
expect_rc 0 "rescue"
wav=$work/out-cut/$(sector_name $((7 * 512)))
wav=${wav%.JPG}.WAV
[[ -f $wav ]] || fail "the WAV did not come back: $(rescued_in "$work/out-cut")"
cmp -s "$wav" <(head -c $((40 * 512)) "$work/tone.wav") || fail "the WAV's first bytes differ"
grep -q "<snapsalvage:truncated>1</snapsalvage:truncated>" "$work/out-cut/snapsalvage-report.xml" ||
  fail "the XML report does not mark it truncated"
grep -q "^${wav##*/},WAV,7,20480,[0-9a-f]*,,1,truncated$" "$work/out-cut/snapsalvage-report.csv" ||
  fail "the CSV report does not mark it truncated: $(cat "$work/out-cut/snapsalvage-report.csv")"
case_name=""

((EUID == 0)) || {
  echo "SKIP: the rest needs root (tmpfs mounts, loop devices)"
  exit 0
}

# --- A source that ends before the length it had when opened (a file cut
# while the rescue runs): the photos before the cut come back, and the end,
# the report and the exit code say where it ended.
big=$work/big.img
cp --sparse=always "$fixture/card.img" "$big"
truncate -s 1G "$big"
mkdir "$work/out-shrunk"
start_stopped "$big" rescue "$big" "$work/out-shrunk"
truncate -s 512M "$big"
finish_stopped
rc=$bg_rc
cp "$work/bg-out.txt" "$work/out.txt"
cp "$work/bg-err.txt" "$work/err.txt"
case_name="source that ends early"
expect_rc 17 "rescue"
expect_stdout_line "Rescued file 5" "rescue"
expect_stdout_line "The source ended early, at sector $((512 * 2048))" "rescue"
grep -q "<snapsalvage:source_ended_at_sector>$((512 * 2048))<" "$work/out-shrunk/snapsalvage-report.xml" ||
  fail "the report does not say where the source ended"
case_name=""

# --- An empty device is said to be empty.
: >"$work/empty.img"
if empty_dev=$(losetup --find --show --read-only "$work/empty.img" 2>/dev/null); then
  cleanup_steps+=("losetup -d '$empty_dev'")
  for command in info rescue; do
    case_name="empty device: $command"
    if [[ $command == info ]]; then run_cli info "$empty_dev"; else run_cli rescue "$empty_dev" "$work/out"; fi
    expect_rc 3 "open"
    grep -q "The source is empty" "$work/err.txt" || fail "does not say the source is empty
$(last_output)"
  done
  case_name=""
fi

# --- A report the output disk cannot take is an error of its own: no
# report is announced, none is left cut short under its name, and the
# earlier report stays whole.
mkdir "$work/small"
if mount -t tmpfs -o size=2M tmpfs "$work/small" 2>/dev/null; then
  cleanup_steps+=("umount '$work/small'")
  mkdir "$work/small/out"
  run_cli rescue "$fixture/card.img" "$work/small/out" --report-only
  expect_rc 0 "report-only run with room"
  cp "$work/small/out/snapsalvage-report.xml" "$work/small-before.xml"
  cp "$work/small/out/snapsalvage-report.csv" "$work/small-before.csv"
  dd if=/dev/zero of="$work/small/filler" bs=4k status=none 2>/dev/null || true
  for mode in --report-only rescue; do
    case_name="full output disk: $mode"
    if [[ $mode == rescue ]]; then
      run_cli rescue "$fixture/card.img" "$work/small/out"
    else
      run_cli rescue "$fixture/card.img" "$work/small/out" --report-only
    fi
    expect_rc 16 "rescue"
    grep -q "Failed to write the rescue report" "$work/err.txt" || fail "no word of the report
  $(last_output)"
    ! grep -q "^report: " "$work/out.txt" || fail "the report is announced as written"
    cmp -s "$work/small/out/snapsalvage-report.xml" "$work/small-before.xml" || fail "the earlier XML report changed"
    cmp -s "$work/small/out/snapsalvage-report.csv" "$work/small-before.csv" || fail "the earlier CSV report changed"
    [[ -z $(find "$work/small/out" -name '.snapsalvage-report*') ]] || fail "a temporary report was left behind"
  done
  case_name=""
else
  echo "NOTE: no tmpfs can be mounted here: the full output disk is not checked"
fi

# --- Two rescues into one folder at once: the second is refused and told
# which process holds the folder; the first runs to its end.
cp --sparse=always "$fixture/card.img" "$big"
truncate -s 1G "$big"
mkdir "$work/shared"
start_stopped "$big" rescue "$big" "$work/shared"
hold_until holds_folder_lock
run_cli rescue "$fixture/card.img" "$work/shared"
case_name="second rescue into a busy folder"
expect_rc 18 "second rescue"
grep -q "Another rescue is writing into this folder: $pid " "$work/err.txt" || fail "does not name the first rescue
$(last_output)"
[[ -z $(rescued_in "$work/shared") ]] || fail "the refused rescue wrote: $(rescued_in "$work/shared")"
finish_stopped
((bg_rc == 0)) || fail "the first rescue failed ($bg_rc): $(cat "$work/bg-err.txt")"
(($(grep -c "<fileobject>" "$work/shared/snapsalvage-report.xml") == 5)) || fail "the first rescue's report lacks files"
run_cli rescue "$fixture/card.img" "$work/shared" --report-only
expect_rc 0 "a rescue once the folder is free"
case_name=""

# --- Ctrl-C: the rescue stops, keeps what it wrote, and says "Stopped".
mkdir "$work/out-stopped"
start_stopped "$big" rescue "$big" "$work/out-stopped"
hold_until catches_ctrl_c
kill -INT "$pid"
finish_stopped
rc=$bg_rc
cp "$work/bg-out.txt" "$work/out.txt"
cp "$work/bg-err.txt" "$work/err.txt"
case_name="Ctrl-C"
expect_rc 130 "rescue"
expect_stdout_line "Stopped" "rescue"
! grep -qx "Finished" "$work/out.txt" || fail "says Finished"
grep -q 'stopped="1"' "$work/out-stopped/snapsalvage-report.xml" || fail "the report does not say it stopped"
