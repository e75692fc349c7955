#!/usr/bin/env python3
"""Writes a compound (OLE) document of about SIZE bytes: one WordDocument
stream holding pseudo-random bytes, FAT, DIFAT and directory as a writer
lays them out, 512-byte compound sectors.
  make_compound_file.py OUT SIZE"""
import random
import struct
import sys

FREE, END, FATSECT, DIFSECT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC


def main():
    out, size = sys.argv[1], int(sys.argv[2])
    data_sectors = (size - 512) // 512 - 0
    # Solve for the FAT and DIFAT sector counts the stream needs.
    fat = difat = 0
    while True:
        total = data_sectors + 1 + fat + difat  # +1 directory sector
        need_fat = (total + 127) // 128
        need_difat = max(0, (need_fat - 109 + 126) // 127)
        if need_fat == fat and need_difat == difat:
            break
        fat, difat = need_fat, need_difat
    data_sectors -= fat + difat + 1
    total = data_sectors + 1 + fat + difat
    # Layout: stream, directory, FAT sectors, DIFAT sectors.
    directory = data_sectors
    fat_first = directory + 1
    difat_first = fat_first + fat
    entries = [0] * (fat * 128)
    for i in range(data_sectors - 1):
        entries[i] = i + 1
    entries[data_sectors - 1] = END
    entries[directory] = END
    for i in range(fat):
        entries[fat_first + i] = FATSECT
    for i in range(difat):
        entries[difat_first + i] = DIFSECT
    for i in range(total, len(entries)):
        entries[i] = FREE
    fat_locations = [fat_first + i for i in range(fat)]
    header = bytearray(512)
    header[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    struct.pack_into("<HHHHH", header, 24, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into("<I", header, 44, fat)
    struct.pack_into("<I", header, 48, directory)
    struct.pack_into("<I", header, 56, 4096)
    struct.pack_into("<I", header, 60, END)  # no mini FAT
    struct.pack_into("<I", header, 64, 0)
    struct.pack_into("<I", header, 68, difat_first if difat else END)
    struct.pack_into("<I", header, 72, difat)
    head = fat_locations[:109] + [FREE] * (109 - min(109, fat))
    struct.pack_into("<109I", header, 76, *head)
    rng = random.Random(7)
    with open(out, "wb") as f:
        f.write(header)
        chunk = 1 << 20
        left = data_sectors * 512
        while left:
            n = min(chunk, left)
            f.write(rng.randbytes(n))
            left -= n
        d = bytearray(512)
        def entry(at, name, kind, child, start, length):
            encoded = name.encode("utf-16-le") + b"\0\0"
            d[at:at + len(encoded)] = encoded
            struct.pack_into("<HBB", d, at + 64, len(encoded), kind, 1)
            struct.pack_into("<III", d, at + 68, FREE, FREE, child)
            struct.pack_into("<IQ", d, at + 116, start, length)
        entry(0, "Root Entry", 5, 1, END, 0)
        entry(128, "WordDocument", 2, FREE, 0, data_sectors * 512)
        for at in (256, 384):
            struct.pack_into("<III", d, at + 68, FREE, FREE, FREE)
        f.write(d)
        f.write(struct.pack("<%dI" % len(entries), *entries))
        rest = fat_locations[109:]
        for i in range(difat):
            part = rest[i * 127:(i + 1) * 127]
            part += [FREE] * (127 - len(part))
            nxt = difat_first + i + 1 if i + 1 < difat else END
            f.write(struct.pack("<128I", *part, nxt))


main()
