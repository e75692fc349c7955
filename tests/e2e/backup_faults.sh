#!/usr/bin/env bash
# A backup that cannot be made says why; an existing file is not replaced
# unless asked; a backup stopped by Ctrl-C without a terminal to ask leaves
# an image of exactly what was copied, says so and exits non-zero.
#   backup_faults.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
card=$fixture/card.img

check() { # expected_rc expected_message description cli_argument...
  local want=$1 message=$2
  case_name=$3
  shift 3
  run_cli "$@" </dev/null
  expect_rc "$want" "backup"
  grep -qF -- "$message" "$work/err.txt" || fail "does not say '$message'
$(last_output)"
  case_name=""
}

mkdir "$work/folder"
check 20 "The folder of the IMG file does not exist!" "missing folder" backup "$card" "$work/none/copy.img"
check 20 "The IMG file name is a folder!" "target is a folder" backup "$card" "$work/folder"
check 20 "The IMG file name is a folder!" "target is a folder, --force" backup "$card" "$work/folder" --force

echo "my notes" >"$work/notes.txt"
check 19 "The IMG file exists already!" "existing file" backup "$card" "$work/notes.txt"
[[ $(cat "$work/notes.txt") == "my notes" ]] || fail "the existing file was changed"
run_cli backup "$card" "$work/notes.txt" --force </dev/null
expect_rc 0 "backup over an existing file with --force"
cmp -s "$card" "$work/notes.txt" || fail "--force: the image is not the source"

((EUID == 0)) || {
  echo "SKIP: the rest needs root (a read-only mount, signals to a held backup)"
  exit 0
}

mkdir "$work/ro"
if mount -t tmpfs -o ro,size=1M tmpfs "$work/ro" 2>/dev/null; then
  cleanup_steps+=("umount '$work/ro'")
  check 20 "Can't write the IMG file there (read-only or no permission)!" "read-only target" \
    backup "$card" "$work/ro/copy.img"
else
  echo "NOTE: no tmpfs can be mounted here: a read-only target is not checked"
fi

# Ctrl-C while no terminal is there to ask: held right after the image is
# created, so that the signal lands mid-copy whatever the machine's speed.
big=$work/big.img
cp --sparse=always "$card" "$big"
truncate -s 1G "$big"
target=$work/partial.img
"$cli" backup "$big" "$target" >"$work/out.txt" 2>"$work/err.txt" </dev/null &
pid=$!
for ((i = 0; i < 1000; i++)); do
  # The image is written under a temporary name until it is kept.
  [[ -e $target || -e $work/.snapsalvage-partial.img.partial ]] && break
  sleep 0.005
done
kill -STOP "$pid"
for ((i = 0; i < 1000; i++)); do
  (((16#$(awk '/^SigCgt/ { print $2 }' "/proc/$pid/status") & 2) != 0)) && break
  kill -CONT "$pid"
  sleep 0.002
  kill -STOP "$pid"
done
kill -INT "$pid"
kill -CONT "$pid"
rc=0
wait "$pid" || rc=$?
case_name="Ctrl-C without a terminal"
expect_rc 130 "backup"
copied=$(sed -n 's/^Stopped! The IMG file holds only the sectors copied: \([0-9]*\) \/ 2097152$/\1/p' "$work/err.txt")
[[ -n $copied ]] || fail "does not say how far it got
$(last_output)"
((copied < 2097152)) || fail "claims to have copied everything"
[[ $(stat -c %s "$target") == $((copied * 512)) ]] ||
  fail "the image holds $(stat -c %s "$target") bytes, not the $((copied * 512)) copied"
cmp -s "$target" <(head -c $((copied * 512)) "$big") || fail "the image is not the source's first sectors"
