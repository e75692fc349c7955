#!/usr/bin/env bash
# The whole corpus on an NTFS volume made by ntfs-3g's mkntfs and filled by
# ntfscp without mounting, then quick-formatted again by mkntfs: the rescue
# runs as "Formatted" with the previous file system NTFS (4 KiB clusters);
# the vote finds the cluster phase. The new format lays its system files
# where the old one had them, so the files' clusters survive it.
#   ntfs_formatted.sh CORPUS_DIR WORK_DIR
source "$(dirname "$0")/lib.sh"
need mkntfs ntfscp

format() { # label
  mkntfs --quick --force --cluster-size 4096 --label "$1" "$image" >/dev/null 2>&1 ||
    die "mkntfs failed"
}
truncate -s 96M "$image"
format CORPUS
while read -r name; do
  ntfscp --quiet "$image" "$corpus/files/$name" "$name" || die "ntfscp $name failed"
  placed "$name"
done < <(corpus_files)
format FORMATTED

option --reason formatted --fs ntfs
make_manifest 512 8 0 --vote
