#!/usr/bin/env bash
# A rescue or a backup ended by a signal: SIGTERM and SIGHUP stop it as
# Ctrl-C does (what was done stays, the end is said, the report written, the
# exit code names the signal); SIGKILL, which nothing can catch, leaves
# nothing under a finished name that is not finished, and the next run
# cleans what it left.
#   signals_and_kills.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

fixture=$(sample_fixture)
# A source long enough that a signal lands mid-run on any machine.
big=$work/big.img
cp --sparse=always "$fixture/card.img" "$big"
truncate -s 1G "$big"
total=2097152

# Starts the CLI, holds it stopped once it has the source open and catches
# its stop signals, so the signal lands mid-run. Sets $pid.
start_held() { # cli_argument...
  "$cli" "$@" >"$work/out.txt" 2>"$work/err.txt" </dev/null &
  pid=$!
  local i
  for ((i = 0; i < 2000; i++)); do
    if (((16#$(awk '/^SigCgt/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0) & 16384) != 0)); then
      break
    fi
    sleep 0.002
  done
  kill -STOP "$pid" || fail "the run ended before it could be held"
}
signal_and_wait() { # signal
  kill "-$1" "$pid"
  kill -CONT "$pid" 2>/dev/null || true
  rc=0
  wait "$pid" || rc=$?
}

for signal in TERM HUP; do
  code=$((128 + $(kill -l "$signal")))
  case_name="backup, SIG$signal"
  target=$work/copy-$signal.img
  start_held backup "$big" "$target"
  signal_and_wait "$signal"
  expect_rc "$code" "backup"
  copied=$(sed -n "s/^Stopped! The IMG file holds only the sectors copied: \([0-9]*\) \/ $total\$/\1/p" "$work/err.txt")
  [[ -n $copied ]] || fail "does not say how far it got
$(last_output)"
  [[ $(stat -c %s "$target") == $((copied * 512)) ]] ||
    fail "the image holds $(stat -c %s "$target") bytes, not the $((copied * 512)) copied"
  [[ -z $(find "$work" -maxdepth 1 -name '.snapsalvage-*') ]] || fail "a temporary was left"

  case_name="rescue, SIG$signal"
  out=$work/out-$signal
  mkdir "$out"
  start_held rescue "$big" "$out"
  signal_and_wait "$signal"
  expect_rc "$code" "rescue"
  expect_stdout_line "Stopped" "rescue"
  grep -q 'stopped="1"' "$out/snapsalvage-report.xml" || fail "no report saying it stopped"
  [[ -z $(find "$out" -name '.snapsalvage-*') ]] || fail "a temporary was left"
done

# SIGKILL mid-backup: no image under the name, and the next backup to it
# goes through, leaving no temporary.
case_name="backup, SIGKILL"
target=$work/killed.img
start_held backup "$big" "$target"
signal_and_wait KILL
[[ ! -e $target ]] || fail "a killed backup left an image that looks complete"
run_cli backup "$fixture/card.img" "$target"
expect_rc 0 "the next backup"
cmp -s "$target" "$fixture/card.img" || fail "the next backup is not the source"
[[ -z $(find "$work" -maxdepth 1 -name '.snapsalvage-*') ]] || fail "the killed backup's temporary is still there"

# SIGKILL mid-rescue, caught while a file is being written when possible:
# every file under a rescued name is a whole photo, and the next run into the
# folder removes what the killed one left.
case_name="rescue, SIGKILL"
out=$work/out-killed
mkdir "$out"
"$cli" rescue "$fixture/card.img" "$out" >"$work/out.txt" 2>"$work/err.txt" </dev/null &
pid=$!
for ((i = 0; i < 3000; i++)); do
  [[ -n $(find "$out" -name '.snapsalvage-*.partial' 2>/dev/null) ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.001
done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
for f in "$out"/*.JPG; do
  [[ -e $f ]] || continue
  grep -q "^$(sha256sum "$f" | cut -d' ' -f1) " "$fixture/manifest.txt" ||
    fail "${f##*/} is under a rescued name but is not a whole photo"
done
run_cli rescue "$fixture/card.img" "$out"
expect_rc 0 "the next rescue"
[[ -z $(find "$out" -name '.snapsalvage-*') ]] || fail "the killed rescue's temporary is still there"
echo "PASS"
