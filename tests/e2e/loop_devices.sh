#!/usr/bin/env bash
# Output folders whose writes reach the source through a loop device are
# refused before anything is written: an image mounted through a loop, two
# loops over one file, a loop over a file inside another loop's file system,
# for rescue and backup, and with no permission to open the loop devices.
# Folders that only share a file system with the source are still accepted.
# Needs root and loop devices; skipped (77) where they are not available.
#   loop_devices.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

((EUID == 0)) || skip "loop devices need root"
for tool in losetup mkfs.ext4 setpriv; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

# Attaches a loop device over FILE and leaves its path in $attached. Not
# called in $(...): the cleanup step must reach this shell.
attach() { # file [losetup option...]
  local file=$1
  shift
  attached=$(losetup --find --show "$@" "$file" 2>/dev/null) || skip "cannot attach a loop device"
  cleanup_steps+=("losetup -d '$attached'")
}

# Without access times: looking into a folder must not change the image
# under it while a case compares its digest.
mount_on() { # device folder
  mkdir -p "$2"
  mount -o noatime "$1" "$2" 2>/dev/null || skip "cannot mount a loop device here"
  cleanup_steps+=("umount '$2'")
}

# An ext4 image, holding the sample photos in DCIM/ when given a folder.
make_ext4() { # image size [content_dir]
  truncate -s "$2" "$1"
  mkfs.ext4 -q ${3:+-d "$3"} "$1"
}

# The digest of an image as the mounts above it leave it once flushed: twice,
# since flushing the inner file system dirties the outer one.
digest() { # image
  sync
  sync
  sha256sum "$1" | cut -d' ' -f1
}

# Writable for the unprivileged runs, so that only the check can stop them.
new_folder() { # path
  mkdir "$1"
  chmod 777 "$1"
}

# The refused runs go as nobody too: the loop devices cannot be opened then,
# and the check reads what sysfs tells about them.
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups --)

fixture=$(sample_fixture)
chmod 755 "$work"
mkdir "$work/content"
cp -r "$fixture/photos" "$work/content/DCIM"
mapfile -t all < <(awk '{ print $2 }' "$fixture/manifest.txt")

# The card, mounted through a loop, and its twin: a second, read-only loop
# over it.
card=$work/card.img
make_ext4 "$card" 24M "$work/content"
attach "$card"
card_loop=$attached
mount_on "$card_loop" "$work/card"
attach "$card" --read-only
card_loop_ro=$attached

# outer.img mounted through one loop; inner.img, a card inside that file
# system, mounted through another.
outer=$work/outer.img
make_ext4 "$outer" 32M
attach "$outer"
outer_loop=$attached
mount_on "$outer_loop" "$work/outer"
inner=$work/outer/inner.img
make_ext4 "$inner" 16M "$work/content"
attach "$inner"
inner_loop=$attached
mount_on "$inner_loop" "$work/inner"

# Runs one refused case, as root and then as nobody where nobody can open
# the source: the exit code, a reason on stderr, nothing written into the
# folder and the image under the source unchanged.
refused() { # expected case image command source target_folder [target_name]
  local want=$1 image=$3 command=$4 source=$5 folder=$6 target=$6 before run
  case_name=$2
  new_folder "$folder"
  [[ -n ${7:-} ]] && target=$folder/$7
  before=$(digest "$image")
  for run in root nobody; do
    if [[ $run == root ]]; then
      run_cli "$command" "$source" "$target" </dev/null
    else
      [[ -b $source ]] && continue
      rc=0
      "${as_nobody[@]}" "$cli" "$command" "$source" "$target" </dev/null \
        >"$work/out.txt" 2>"$work/err.txt" || rc=$?
    fi
    expect_rc "$want" "$command as $run"
    [[ -s $work/err.txt ]] || fail "$command as $run: no message on stderr"
    [[ -z $(ls -A "$folder") ]] || fail "$command as $run wrote $(ls -A "$folder")"
    [[ $(digest "$image") == "$before" ]] || fail "$command as $run changed ${image##*/}"
  done
  case_name=""
}

#       rc case                                  image    command source          folder
refused 6  "card, folder on its mount"           "$card"  rescue  "$card"         "$work/card/a"
refused 12 "card, backup onto its mount"         "$card"  backup  "$card"         "$work/card/b" copy.img
refused 6  "card loop, folder on a twin's mount" "$card"  rescue  "$card_loop_ro" "$work/card/c"
refused 12 "card loop, backup onto a twin's"     "$card"  backup  "$card_loop_ro" "$work/card/d" copy.img
refused 6  "outer, folder on the inner mount"    "$outer" rescue  "$outer"        "$work/inner/e"
refused 12 "outer, backup onto the inner mount"  "$outer" backup  "$outer"        "$work/inner/f" copy.img
refused 6  "outer loop, folder on the inner"     "$outer" rescue  "$outer_loop"   "$work/inner/g"

# A loop device over the card as the backup's target is the card itself.
case_name="card, backup onto a loop over it"
before=$(digest "$card")
attach "$card"
run_cli backup "$card" "$attached" --force </dev/null
expect_rc 12 "backup"
[[ $(digest "$card") == "$before" ]] || fail "the backup changed the card"
case_name=""

# Writing beside a source, or on a file system that merely holds it, leaves
# its bytes alone: every photo comes back.
accepted() { # case image source folder
  local image=$2 source=$3 out=$4 start
  case_name=$1
  mkdir "$out"
  start=$(date +%s)
  run_cli rescue "$source" "$out" </dev/null
  expect_rc 0 "rescue"
  expect_rescued "$out" "$image" "$fixture/photos" "$fixture/manifest.txt" "$start" "${all[@]}"
  case_name=""
}

#        case                                 image    source          folder
accepted "card, folder on an unrelated mount" "$card"  "$card"         "$work/outer/h"
accepted "card loop, folder beside the card"  "$card"  "$card_loop_ro" "$work/i"
accepted "inner, folder on the outer mount"   "$inner" "$inner"        "$work/outer/j"
accepted "inner loop, folder on the outer"    "$inner" "$inner_loop"   "$work/outer/k"
