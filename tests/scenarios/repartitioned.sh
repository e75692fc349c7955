#!/usr/bin/env bash
# A disk whose partition table and boot sector are gone: the old volume
# started at sector 63 with 4 KiB clusters, so its files start at sectors
# 63 + 8k (cluster phase 7). The files lie one after the other with whole
# sectors of noise between them (none to five clusters' worth, and the tail
# of each file's last cluster); the first 63 sectors are zeros and the old
# volume's first clusters are noise. Two files lie at sector starts that are
# not cluster starts of the old volume (phases 2 and 5). The rescue runs as
# "Repartitioned" with 4 KiB clusters; the vote must find phase 7, and the
# two files off that phase are not read as starts.
#   repartitioned.sh CORPUS_DIR WORK_DIR
source "$(dirname "$0")/lib.sh"
need dd

spc=8
phase=7
off_phase=(jfif_small.jpg small.wmv)

truncate -s 72M "$image"
noise_at() { # sector count seed
  noise_bytes $(($2 * 512)) "$3" | dd of="$image" bs=512 seek="$1" conv=notrunc status=none
}
lay() { # name sector
  dd if="$corpus/files/$1" of="$image" bs=512 seek="$2" conv=notrunc status=none
  placed "$1"
}

# The old volume's boot sector, FATs and first clusters, overwritten.
noise_at 63 $((spc * 32)) 1
sector=$((63 + spc * 32))
i=0
while read -r name; do
  [[ " ${off_phase[*]} " == *" $name "* ]] && continue
  i=$((i + 1))
  lay "$name" "$sector"
  end=$((sector + ($(file_size "$name") + 511) / 512))
  # The rest of the last cluster, then 0 to 5 clusters of noise.
  next=$((end + (spc - (end - phase) % spc) % spc + (i * 7 % 6) * spc))
  ((next > end)) && noise_at "$end" $((next - end)) $((100 + i))
  sector=$next
done < <(corpus_files)

# The two files off the phase, each in a gap of noise of its own.
shift_by=(3 6)
for k in 0 1; do
  name=${off_phase[k]}
  noise_at "$sector" $((spc * 2)) $((200 + k))
  start=$((sector + spc * 2 + shift_by[k]))
  lay "$name" "$start"
  end=$((start + ($(file_size "$name") + 511) / 512))
  sector=$((end + (spc - (end - phase) % spc) % spc + spc))
  noise_at "$end" $((sector - end)) $((300 + k))
done
((sector * 512 < 72 * 1048576)) || die "the layout needs more than 72 MiB"

option --reason repartitioned --cluster 4K
make_manifest 512 "$spc" "$phase" --vote
