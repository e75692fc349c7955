#!/usr/bin/env bash
# "--reason deleted" means the boot sector is right: on an NTFS volume made
# with 512-byte clusters it rescues what the default (the geometry read from
# the boot sector) rescues, not what NTFS's usual 4 KiB clusters would let
# through.
#   reason_deleted.sh CLI SOURCE_DIR [CACHE_DIR]
source "$(dirname "$0")/lib.sh"
require_tools mkntfs ntfscp convert

image=$work/ntfs.img
truncate -s 16M "$image"
mkntfs --quick --force --cluster-size 512 "$image" >/dev/null 2>&1 || fail "mkntfs failed"
# Sizes that leave the next file's start off any 4 KiB boundary.
for i in 1 2 3 4 5 6; do
  convert -seed "$i" -size "$((200 + 37 * i))x$((150 + 23 * i))" plasma:fractal \
    -quality 92 "$work/photo$i.jpg"
  ntfscp --quiet "$image" "$work/photo$i.jpg" "photo$i.jpg" || fail "ntfscp failed"
done

count() { # description cli_arguments...
  local description=$1 out=$work/out-$RANDOM
  shift
  mkdir "$out"
  case_name=$description
  run_cli rescue "$image" "$out" --types jpg "$@"
  expect_rc 0 "$description"
  rescued_in "$out" | grep -c '\.JPG$' || true
}
default=$(count "geometry from the boot sector")
deleted=$(count "--reason deleted" --reason deleted)
[[ $default == 6 ]] || fail "the default rescued $default of the 6 photos"
[[ $deleted == 6 ]] || fail "--reason deleted rescued $deleted of the 6 photos"
echo "PASS"
