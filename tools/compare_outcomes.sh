#!/usr/bin/env bash
# Whether two builds rescue alike: runs OLD_CLI and NEW_CLI over the same
# images with the same options and compares the outcomes (exit code, the
# command line's output, every rescued file's SHA-256, both reports; times,
# versions and folders masked). The images: the stored classic card, the
# sample card and every scenario image kept in FIXTURES (build/fixtures by
# default, filled by a test run), each under the classic rules with every
# classic type and under the extended rules with every type.
#   tools/compare_outcomes.sh OLD_CLI NEW_CLI [FIXTURES]
# Prints one line per case and the differences; fails when any case differs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
old=$(realpath "${1:?usage: compare_outcomes.sh OLD_CLI NEW_CLI [FIXTURES]}")
new=$(realpath "${2:?}")
fixtures=$(realpath "${3:-$root/build/fixtures}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

outcome() { # cli image options...
  local cli=$1 image=$2 rc=0
  shift 2
  rm -rf "$work/out" && mkdir "$work/out"
  "$cli" rescue "$image" "$work/out" "$@" >"$work/stdout.txt" 2>&1 </dev/null || rc=$?
  mask() {
    sed -E -e "s#$work#WORK#g" -e 's#<version>[^<]*<#<version>VERSION<#' \
      -e 's#<(start_time|snapsalvage:end_time)>[^<]*<#<\1>TIME<#g' \
      -e 's#[0-9]+(\.[0-9]+)? ?(s|seconds|ms)\b#DURATION#g'
  }
  echo "exit code: $rc"
  echo "--- output"
  mask <"$work/stdout.txt"
  echo "--- files"
  (cd "$work/out" && find . -type f ! -name 'snapsalvage-report.*' -printf '%P\n' | sort | xargs -r sha256sum)
  for report in csv xml; do
    echo "--- $report"
    [[ -f $work/out/snapsalvage-report.$report ]] && mask <"$work/out/snapsalvage-report.$report"
  done
}

xz -dc "$root/tests/golden/classic_card.img.xz" >"$work/classic_card.img"
cases=("classic card|$work/classic_card.img|")
[[ -f $fixtures/sample-card/card.img ]] && cases+=("sample card|$fixtures/sample-card/card.img|")
for dir in "$fixtures"/scenarios/*-classic "$fixtures"/scenarios/*-extended; do
  [[ -f $dir/image.img ]] || continue
  cases+=("$(basename "$dir")|$dir/image.img|$(paste -sd' ' "$dir/options")")
done

differ=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name image options <<<"$entry"
  read -ra extra <<<"$options"
  for rules in classic extended; do
    if [[ $rules == classic ]]; then
      args=(--types jpg,bmp,png,raw "${extra[@]}")
    else
      args=(--extended --types all "${extra[@]}")
    fi
    outcome "$old" "$image" "${args[@]}" >"$work/old.txt"
    outcome "$new" "$image" "${args[@]}" >"$work/new.txt"
    files=$(sed -n '/^--- files/,/^--- csv/p' "$work/new.txt" | grep -c '  ' || true)
    if cmp -s "$work/old.txt" "$work/new.txt"; then
      echo "same:   $name, $rules rules ($files files)"
    else
      echo "DIFFER: $name, $rules rules"
      diff -u "$work/old.txt" "$work/new.txt" | head -40
      differ=1
    fi
  done
done
exit "$differ"
