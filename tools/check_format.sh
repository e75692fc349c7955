#!/usr/bin/env bash
# Fails when a C++ file is not laid out as .clang-format says, naming the
# files; `tools/check_format.sh --fix` lays them out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The layout is that of one release: a newer one would disagree on details.
format=clang-format-14
command -v "$format" >/dev/null || format=clang-format
mapfile -t files < <(find app bench carvers cli fuzz operations scan settings source tests texts tools validator \
  -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if [[ ${1:-} == --fix ]]; then
  "$format" -i "${files[@]}"
  exit 0
fi
# One run over every file; each one out of layout is named in a warning.
report=$("$format" --dry-run "${files[@]}" 2>&1) || { echo "$report" >&2; exit 1; }
mapfile -t unformatted < <(sed -nE 's/^([^:]+):[0-9]+:[0-9]+: (warning|error): code should be clang-formatted.*/\1/p' \
  <<<"$report" | sort -u)
if ((${#unformatted[@]})); then
  echo "not laid out as .clang-format says (tools/check_format.sh --fix):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "layout: ${#files[@]} files as .clang-format says"
