#!/usr/bin/env bash
# What a rescue under the extended rules does when its decoder helper fails,
# on a FAT16 card whose WebP and HEIC pictures were deleted: a helper killed
# once during a file costs nothing (the file is tried again in a fresh one
# and comes back); one killed on every file loses them all, and the end
# message, the report and the exit code (23) say so; a helper that is
# missing or cannot start stops the run before any scan (22), and the
# classic rules, which need no helper, run without one; a rescue killed
# outright leaves no helper running behind it. The failures are made by the
# helper's test hook: each file it receives takes one entry out of the
# folder SNAPSALVAGE_TEST_VALIDATOR_FAULTS names, "crash..." kills it,
# "hang..." stops it answering.
#   decoder_failures.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools heif-enc

files=$work/files
mkdir "$files"
convert -seed 31 -size 160x120 plasma: -quality 75 "$files/REEF.WEBP"
convert -seed 32 -size 200x150 plasma:fractal -quality 80 "$files/KELP.WEBP"
convert -seed 33 -size 120x90 plasma: -quality 70 "$files/TIDE.WEBP"
convert -seed 34 -size 320x240 plasma:fractal "$work/cove.jpg"
heif-enc -q 60 -o "$files/COVE.HEIC" "$work/cove.jpg" >/dev/null
convert -seed 35 -size 256x192 plasma: "$work/bay.jpg"
heif-enc -q 50 -o "$files/BAY.HEIC" "$work/bay.jpg" >/dev/null
names=(REEF.WEBP KELP.WEBP TIDE.WEBP COVE.HEIC BAY.HEIC)
image=$work/card.img
make_card "$image" 24M "-F 16 -s 4" "${names[@]/#/$files/}"
for name in "${names[@]}"; do mdel -i "$image" "::DCIM/$name"; done

faults=$work/faults
mkdir "$faults"
export SNAPSALVAGE_TEST_VALIDATOR_FAULTS=$faults

# Every picture came back byte-identical into OUT, and nothing else.
expect_all_back() { # out
  local name got found
  for name in "${names[@]}"; do
    found=""
    for got in "$1"/*."${name##*.}"; do [[ -f $got ]] && cmp -s "$got" "$files/$name" && found=$got; done
    [[ -n $found ]] || fail "$name did not come back: $(rescued_in "$1")"
  done
  (($(rescued_in "$1" | wc -l) == ${#names[@]})) || fail "unexpected files: $(rescued_in "$1")"
}

# The report's refusals for a failed decoder, summed over the formats.
decoder_failed_in_report() { # out
  perl -ne '$n += $1 if /reason="decoder_failed" count="(\d+)"/; END { print $n + 0 }' \
    "$1/snapsalvage-report.xml"
}

case_name="killed once"
touch "$faults/crash"
mkdir "$work/once"
run_cli rescue "$image" "$work/once" --extended --types all
expect_rc 0 "a rescue whose helper was killed once"
[[ ! -e $faults/crash ]] || fail "the helper never met its fault"
expect_all_back "$work/once"
expect_stdout_line "Rescued file ${#names[@]}" "the end message"
! grep -q "decoder" "$work/out.txt" || fail "a file is called lost
$(last_output)"
[[ $(decoder_failed_in_report "$work/once") == 0 ]] || fail "the report counts a decoder failure"

case_name="killed on every file"
for i in $(seq 40); do touch "$faults/crash$i"; done
mkdir "$work/every"
run_cli rescue "$image" "$work/every" --extended --types all
expect_rc 23 "a rescue whose helper was killed on every file"
# Each file was tried twice, in two processes.
left=$(find "$faults" -type f | wc -l)
((left == 40 - 2 * ${#names[@]})) || fail "$((40 - left)) faults taken for ${#names[@]} files"
[[ -z $(rescued_in "$work/every") ]] || fail "files written: $(rescued_in "$work/every")"
expect_stdout_line "Rescued file 0" "the end message"
expect_stdout_line "Files lost to decoder failures: ${#names[@]}" "the end message"
[[ $(decoder_failed_in_report "$work/every") == "${#names[@]}" ]] ||
  fail "the report counts $(decoder_failed_in_report "$work/every") decoder failures"
rm -f "$faults"/*

# A helper that cannot start: the run stops before its scan, says why, and
# writes nothing, not even a report.
printf '#!/bin/sh\nkill -SEGV $$\n' >"$work/crashes-at-start"
printf 'not a program\n' >"$work/not-executable"
printf '#!/bin/sh\nexec true\n' >"$work/ends-at-start"
# A helper that answers every request as one it does not know, as a helper
# of another version would answer the start's greeting.
printf '#!/bin/sh\nhead -c 7 >/dev/null\nprintf 2 >&0\nexec sleep 5\n' >"$work/other-protocol"
chmod +x "$work/crashes-at-start" "$work/ends-at-start" "$work/other-protocol"
prefix="Error: The decoder helper program cannot start: "
while IFS='|' read -r label helper reason; do
  case_name=$label
  out=$work/start-${label// /-}
  mkdir "$out"
  SNAPSALVAGE_VALIDATOR=$helper run_cli rescue "$image" "$out" --extended --types all
  expect_rc 22 "a rescue with a helper that cannot start"
  grep -qxF -- "$prefix$helper: $reason" "$work/err.txt" ||
    fail "no line '$prefix$helper: $reason' on stderr
$(last_output)"
  [[ -z $(ls -A "$out") ]] || fail "the output folder holds: $(ls -A "$out")"
  ! grep -q "Rescued file" "$work/out.txt" || fail "the scan ran
$(last_output)"
done <<EOF
missing|$work/no-such-helper|No such file or directory
not executable|$work/not-executable|Permission denied
crashes at start|$work/crashes-at-start|ended as it started, by signal 11
ends at start|$work/ends-at-start|ended as it started, with exit status 0
another protocol|$work/other-protocol|answered in a way this version of the program does not understand
EOF
case_name="classic rules without a helper"
mkdir "$work/classic"
SNAPSALVAGE_VALIDATOR=$work/no-such-helper run_cli rescue "$image" "$work/classic" --types all
expect_rc 0 "a classic rescue without a helper"

# The helpers a process started, by their parent's pid.
helpers_of() { # pid
  local stat rest
  for stat in /proc/[0-9]*/stat; do
    { read -r rest <"$stat"; } 2>/dev/null || continue
    # pid (comm) state ppid ...
    [[ $rest =~ ^([0-9]+)\ \(snapsalvage-val[^\)]*\)\ .\ ([0-9]+)\  ]] || continue
    [[ ${BASH_REMATCH[2]} == "$1" ]] && echo "${BASH_REMATCH[1]}"
  done
  return 0
}

# Running, not merely a zombie left for a parent that does not reap.
running() { # pid
  local rest
  { read -r rest <"/proc/$1/stat"; } 2>/dev/null || return 1
  [[ ! $rest =~ ^[0-9]+\ \(.*\)\ Z\  ]]
}

case_name="rescue killed"
touch "$faults/hang"
mkdir "$work/killed"
"$cli" rescue "$image" "$work/killed" --extended --types all >/dev/null 2>&1 &
rescue=$!
# Its end by SIGKILL is the point here, not news for the log.
disown "$rescue"
for _ in $(seq 300); do
  [[ -e $faults/hang ]] || break
  sleep 0.1
done
[[ ! -e $faults/hang ]] || {
  kill -9 "$rescue"
  fail "the helper never met its fault"
}
helpers=$(helpers_of "$rescue")
[[ -n $helpers ]] || fail "the rescue runs no helper"
kill -9 "$rescue"
for _ in $(seq 50); do
  left=""
  for pid in $helpers; do running "$pid" && left+=" $pid"; done
  [[ -z $left ]] && break
  sleep 0.1
done
if [[ -n $left ]]; then
  kill -9 $left
  fail "helpers still running after the rescue was killed:$left"
fi
echo "PASS"
