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
unformatted=()
for f in "${files[@]}"; do
  "$format" --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if ((${#unformatted[@]})); then
  echo "not laid out as .clang-format says (tools/check_format.sh --fix):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "layout: ${#files[@]} files as .clang-format says"
