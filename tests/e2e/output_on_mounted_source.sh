#!/usr/bin/env bash
# Output folders on a file system whose device number leads nowhere, yet whose
# bytes land on the source: btrfs mounted through a loop over the source image
# (its device number is anonymous), ntfs-3g mounting the image file itself
# through FUSE, and a FUSE mirror of a folder on such a mount. Each is
# refused before anything is written, and the image keeps its digest. A FUSE
# mount whose source names nothing that exists cannot be told apart from the
# source: it is refused until --force says to go on.
# Needs root, loop devices, btrfs and FUSE; skipped (77) where they are not
# available.
#   output_on_mounted_source.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

((EUID == 0)) || skip "mounts need root"
require_tools losetup mkfs.btrfs mkntfs ntfs-3g bindfs setpriv
[[ -e /dev/fuse ]] || skip "no /dev/fuse"

attach() { # file
  attached=$(losetup --find --show "$1" 2>/dev/null) || skip "cannot attach a loop device"
  cleanup_steps+=("losetup -d '$attached'")
}

# Lazily as a last resort: a mount left behind would hold its loop device.
unmount_later() { # folder
  cleanup_steps+=("umount '$1' 2>/dev/null || umount -l '$1'")
}

# The digest of an image as the mount above it leaves it once flushed.
digest() { # image
  sync
  sync
  sha256sum "$1" | cut -d' ' -f1
}

new_folder() { # path
  mkdir "$1"
  chmod 777 "$1"
}

fixture=$(sample_fixture)
chmod 755 "$work"

# The source image is a btrfs volume holding the photos, mounted through a
# loop device over it.
btrfs_image="$work/btrfs card.img"
truncate -s 120M "$btrfs_image"
mkfs.btrfs -q "$btrfs_image" >/dev/null
attach "$btrfs_image"
btrfs_mount=$work/btrfs
mkdir "$btrfs_mount"
mount -t btrfs -o noatime "$attached" "$btrfs_mount" 2>/dev/null || skip "cannot mount btrfs here"
unmount_later "$btrfs_mount"
cp -r "$fixture/photos" "$btrfs_mount/DCIM"

# An NTFS image holding the photos, mounted by ntfs-3g straight from the
# file. The space in its name reaches the kernel's mount table as an escape.
ntfs_image="$work/ntfs card.img"
truncate -s 24M "$ntfs_image"
mkntfs -q -F -f "$ntfs_image" >/dev/null 2>&1
ntfs_mount="$work/ntfs mount"
mkdir "$ntfs_mount"
ntfs-3g -o noatime "$ntfs_image" "$ntfs_mount" 2>/dev/null || skip "cannot mount through FUSE here"
unmount_later "$ntfs_mount"
cp -r "$fixture/photos" "$ntfs_mount/DCIM"

# A FUSE mirror of a folder on the btrfs mount: its writes land there, and
# the mount names that folder.
mkdir "$btrfs_mount/mirrored" "$work/mirror"
bindfs "$btrfs_mount/mirrored" "$work/mirror" || skip "cannot mount through bindfs here"
unmount_later "$work/mirror"

as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --)

# Runs one refused case: the exit code, a reason on stderr, nothing written
# into the folder and the image unchanged. With "nobody" also without the
# right to open the loop device, where sysfs alone tells what it holds.
refused() { # expected case image command target_folder [target_name] [nobody]
  local want=$1 image=$3 command=$4 folder=$5 target=$5 before run runs=(root)
  case_name=$2
  new_folder "$folder"
  [[ -n ${6:-} ]] && target=$folder/$6
  [[ ${7:-} == nobody ]] && runs+=(nobody)
  before=$(digest "$image")
  for run in "${runs[@]}"; do
    if [[ $run == root ]]; then
      run_cli "$command" "$image" "$target" </dev/null
    else
      rc=0
      "${as_nobody[@]}" "$cli" "$command" "$image" "$target" </dev/null \
        >"$work/out.txt" 2>"$work/err.txt" || rc=$?
    fi
    expect_rc "$want" "$command as $run"
    [[ -s $work/err.txt ]] || fail "$command as $run: no message on stderr"
    [[ -z $(ls -A "$folder") ]] || fail "$command as $run wrote $(ls -A "$folder")"
    [[ $(digest "$image") == "$before" ]] || fail "$command as $run changed ${image##*/}"
  done
  case_name=""
}

#       rc case                                 image           command folder                   [name]   [nobody]
refused 6  "btrfs over a loop of the image"     "$btrfs_image" rescue  "$btrfs_mount/a"         ""       nobody
refused 12 "backup onto btrfs over its loop"    "$btrfs_image" backup  "$btrfs_mount/b"         copy.img nobody
refused 6  "ntfs-3g on the image file"          "$ntfs_image"  rescue  "$ntfs_mount/c"
refused 12 "backup onto ntfs-3g on the image"   "$ntfs_image"  backup  "$ntfs_mount/d"          copy.img
refused 6  "a FUSE mirror of the btrfs mount"   "$btrfs_image" rescue  "$work/mirror/e"
refused 12 "backup onto the FUSE mirror"        "$btrfs_image" backup  "$work/mirror/f"         copy.img

# A mirror of a folder whose name bindfs cannot pass on (it has a space):
# the mount is named "bindfs" alone, so where its writes land cannot be told.
mkdir "$work/a folder" "$work/opaque"
bindfs "$work/a folder" "$work/opaque" || skip "cannot mount through bindfs here"
unmount_later "$work/opaque"
grep -q " $(sed 's/ /\\040/g' <<<"$work/opaque") .* bindfs " /proc/self/mountinfo ||
  fail "fixture: the mirror's mount names its folder: $(grep -F "$work/opaque" /proc/self/mountinfo)"
card=$fixture/card.img

case_name="rescue into a mount of unknown storage"
mkdir "$work/opaque/g"
run_cli rescue "$card" "$work/opaque/g" </dev/null
expect_rc 24 "rescue without --force"
grep -qF ": bindfs" "$work/err.txt" || fail "the message does not name the mount's source
$(last_output)"
grep -qF -- "--force" "$work/err.txt" || fail "the message does not mention --force
$(last_output)"
[[ -z $(ls -A "$work/opaque/g") ]] || fail "rescue wrote $(ls -A "$work/opaque/g")"
run_cli rescue "$card" "$work/opaque/g" --force </dev/null
expect_rc 0 "rescue with --force"
# Every photo, byte for byte (FUSE keeps its own times, so not theirs).
[[ $(cd "$work/opaque/g" && rescued_in . | xargs sha256sum | cut -d' ' -f1 | sort) == \
  $(cut -d' ' -f1 "$fixture/manifest.txt" | sort) ]] || fail "the photos did not all come back
$(rescued_in "$work/opaque/g")"

case_name="backup into a mount of unknown storage"
run_cli backup "$card" "$work/opaque/copy.img" </dev/null
expect_rc 24 "backup without --force"
[[ ! -e $work/opaque/copy.img ]] || fail "backup wrote the image"
run_cli backup "$card" "$work/opaque/copy.img" --force </dev/null
expect_rc 0 "backup with --force"
cmp -s "$card" "$work/opaque/copy.img" || fail "the backup differs from the card"
case_name=""

# Writing beside a source, or through a mirror of an unrelated folder, leaves
# it alone and needs no --force.
accepted() { # case image folder
  case_name=$1
  mkdir "$3"
  run_cli rescue "$2" "$3" </dev/null
  expect_rc 0 "rescue"
  [[ -n $(rescued_in "$3") ]] || fail "nothing rescued"
  case_name=""
}

mkdir "$work/plain" "$work/plain mirror"
bindfs "$work/plain" "$work/plain mirror" || skip "cannot mount through bindfs here"
unmount_later "$work/plain mirror"
accepted "btrfs image, folder beside it"        "$btrfs_image" "$work/h"
accepted "ntfs image, folder beside it"         "$ntfs_image"  "$work/i"
accepted "card, folder on a mirror of a folder" "$card"        "$work/plain mirror/j"
