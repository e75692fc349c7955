#!/usr/bin/python3
"""Ground truth for the scenario tests and the benchmark.

  ground_truth.py check-corpus CORPUS_DIR
      Every corpus file starts with the signature of its kind, and none holds,
      at a 512-byte boundary inside it, the start of a file that a carver
      would take (or a sector that passes as a FAT directory).
  ground_truth.py manifest --corpus DIR --image IMG --placement FILE
                           --sector S --spc N --phase P [--vote] [--extended]
                           [--fault NAME=TEXT]... --out MANIFEST
      Where each placed file lies, and what the program's rules (the
      classic ones, or the extended ones with --extended) make of it there: the candidates the classification pass finds, the cluster phase
      vote, then the recovery passes from the highest candidate down, each
      carver laying its file over the free sectors that follow its start.
  ground_truth.py fat-chains IMAGE < MSHOWFAT_OUTPUT
      mshowfat's cluster lists as placement lines, in sectors of the volume.
  ground_truth.py exfat-free IMAGE
      Byte offset of a fresh exFAT volume's first free cluster, and the
      cluster size.
  ground_truth.py bench-image --corpus DIR --image IMG [--size-gib G] --out MANIFEST
      The benchmark's disk image and its manifest.
  ground_truth.py check --manifest MANIFEST --output DIR [--title TEXT]
      Compares a rescue's output folder with the manifest and prints the
      per-kind table; exit status 1 when a file expected back is not there,
      byte-identical, under its name, or when a file the rules refuse was
      written.
  ground_truth.py recall --manifest MANIFEST --ours DIR [--extended DIR]
                         --photorec DIR...
      Per-kind recall of the classic rules, the extended rules and PhotoRec
      on the benchmark image.
"""

import argparse
import hashlib
import os
import struct
import sys
from collections import OrderedDict, defaultdict

# Codes that a carver takes in the first recovery pass; 2 (a JPEG without
# APP0/APP1) and, under the extended rules, 47 (an MP3 frame without a tag)
# are carved in the second.
CARVED = {1, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
          28, 31}
JPEG_OTHER = 2
MP3_FRAME = 47
SECOND_PASS = {JPEG_OTHER, MP3_FRAME}
DIRECTORY = 100
# What the extended rules carve besides: GIF 89a and 87a, WebP, HEIF, CR3,
# gzip, SQLite, RAR 5, 7z of any 0.x version, Matroska, FLAC, Ogg; MP3
# (tagged or not), MPEG-2 program streams (from a clock of zero or a DVD
# navigation pack), transport streams from their first table.
EXTENDED_CARVED = CARVED | {3, 8, 29, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50}
HEIF_BRANDS = {b"heic", b"heix", b"hevc", b"heim", b"heis", b"hevm", b"hevs", b"mif1", b"msf1",
               b"avif", b"avis"}
# Codes that do not count in the cluster phase vote.
VOTELESS = {30, 32, 34, 35, 47, 48, 49, 50}
# Starts a carver refuses when the same stream runs on from before them:
# inside such a file they are no start.
STREAM_STARTS = {47, 48, 49, 50}

OLE_SIGNATURE = bytes.fromhex("D0CF11E0A1B11AE1")
ASF_HEADER = bytes.fromhex("3026B2758E66CF11A6D900AA0062CE6C")
ASF_FILE_PROPERTIES = bytes.fromhex("A1DCAB8C47A9CF118EE400C00C205365")
TIFF_HEADERS = {b"II*\0", b"MM\0*", b"IIRO", b"MMOR", b"IIU\0", b"MM\0U"}

# What the classifier must say at the start of each kind of corpus file.
START_CODES = {
    "JPEG": {1, 2}, "BMP": {4}, "PNG": {9}, "TIFF": {14}, "AVI": {7}, "WAV": {10},
    "MP4": {19, 24}, "3GP": {23}, "MOV": {24}, "WMV": {13, 20}, "WMA": {13, 20}, "MPG": {31},
    "OLE": {5}, "ZIP": {16}, "DOCX": {21, 16}, "XLSX": {21, 16}, "CAB": {17}, "7Z": {18, 0},
    "PDF": {22}, "GIF": {3}, "MPEG2PS": {29, 30}, "TS": {35}, "M2TS": {33, 34, 0}, "MP3": {8, 0},
    "TEXT": {0}, "RANDOM": {0},
    "ELF": {0}, "HEIC": {24}, "AVIF": {24}, "WEBP": {0}, "GZIP": {0}, "SQLITE": {0},
    "RAR5": {0}, "MKV": {0}, "WEBM": {0}, "FLAC": {0}, "OGG": {0}, "RAR": {15},
}
KIND_OF_EXTENSION = {
    "JPG": "JPEG", "BMP": "BMP", "PNG": "PNG", "RAW": "TIFF", "AVI": "AVI", "WAV": "WAV",
    "MP4": "MP4", "3GP": "3GP", "MOV": "MOV", "WMV": "WMV", "WMA": "WMA", "MPG": "MPG",
    "DOC": "OLE", "OLE": "OLE", "XLS": "OLE", "PPT": "OLE", "ZIP": "ZIP", "DOCX": "DOCX",
    "XLSX": "XLSX", "CAB": "CAB", "7Z": "7Z", "PDF": "PDF", "TIF": "TIFF", "GIF": "GIF",
    "WEBP": "WEBP", "HEIC": "HEIC", "AVIF": "AVIF", "CR3": "CR3", "MSI": "OLE", "GZ": "GZIP",
    "TGZ": "GZIP", "SQLITE": "SQLITE", "RAR": "RAR", "MKV": "MKV", "WEBM": "WEBM",
    "FLAC": "FLAC", "OGG": "OGG", "OPUS": "OGG", "OGV": "OGG", "MP3": "MP3", "TS": "TS",
    "MTS": "M2TS", "VOB": "MPEG2PS", "M4V": "MP4",
}
CARVED_OUTCOMES = {"exact", "exact-released", "filtered", "partial", "stub"}


def be32(b, i):
    return struct.unpack_from(">I", b, i)[0]


def le32(b, i):
    return struct.unpack_from("<I", b, i)[0]


def pack_clock(sector, shift):
    y = struct.unpack_from(">Q", sector, 4)[0] >> shift
    if not (y & 1 and y >> 16 & 1 and y >> 32 & 1):
        return None
    return (y >> 1 & 0x7FFF) | (y >> 17 & 0x7FFF) << 15 | (y >> 33 & 7) << 30


MP3_KBITS = ((0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
             (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160))


def mp3_header(p):
    """A layer III frame header: (version, rate, mono, length), or None."""
    if len(p) < 4 or p[0] != 0xFF or p[1] & 0xE0 != 0xE0:
        return None
    version, layer, bit_rate, rate = p[1] >> 3 & 3, p[1] >> 1 & 3, p[2] >> 4, p[2] >> 2 & 3
    if version == 1 or layer != 1 or bit_rate in (0, 15) or rate == 3 or p[3] & 3 == 2:
        return None
    mpeg1 = version == 3
    sample_rate = (44100, 48000, 32000)[rate] >> (0 if mpeg1 else 1 if version == 2 else 2)
    bits = MP3_KBITS[0 if mpeg1 else 1][bit_rate] * 1000
    return version, rate, p[3] >> 6 == 3, (144 if mpeg1 else 72) * bits // sample_rate + (p[2] >> 1 & 1)


def opens_on_frames(s):
    first = mp3_header(s)
    if not first:
        return False
    at = first[3]
    while at + 4 <= 512:
        following = mp3_header(s[at:at + 4])
        if not following or following[:3] != first[:3]:
            return False
        at += following[3]
    return True


def chains_frames(data, at, count):
    """Whether `count` layer III frames of one stream follow each other from `at`."""
    first = mp3_header(data[at:at + 4])
    for _ in range(count):
        header = mp3_header(data[at:at + 4])
        if not header or header[:3] != first[:3]:
            return False
        at += header[3]
    return True


def opens_transport_stream(p):
    """The first section of a PAT, or of the SDT ffmpeg writes before it."""
    if p[0] != 0x47 or p[1] & 0x80 or not p[1] & 0x40:
        return False
    pid = (p[1] & 0x1F) << 8 | p[2]
    control = p[3] >> 4 & 3
    payload, at = control & 1, 4
    if control & 2:
        at = 5 + p[4]
        if at >= 188:
            payload = 0
    if not payload or pid not in (0, 0x11):
        return False
    section = at + 1 + p[at]
    if section + 2 > 188:
        return False
    return p[section] == (0 if pid == 0 else 0x42) and p[section + 1] & 0x80 != 0


def dvd_navigation_pack(s):
    """A DVD video unit's first pack (pack, system header, PCI) whose clock is not 0."""
    if s[0:4] != b"\0\0\x01\xBA" or s[4] & 0xC0 != 0x40 or s[13] & 7:
        return False
    if s[14:18] != b"\0\0\x01\xBB":
        return False
    pci = 20 + (s[18] << 8 | s[19])
    if pci + 7 > 512 or s[pci:pci + 4] != b"\0\0\x01\xBF" or (s[pci + 4] << 8 | s[pci + 5]) != 980 \
            or s[pci + 6] != 0:
        return False
    clock = pack_clock(s, 26)
    return clock is not None and clock != 0


def short_name_char(c):
    return not (c < 0x20 or c == 0xFF or c in b'\\/:*?"<>|')


def fat_directory(s):
    score = 0
    for e in range(16):
        entry = s[e * 32:e * 32 + 32]
        b0, attr = entry[0], entry[11]
        if b0 == 0:
            if any(s[k * 32] for k in range(e + 1, 16)):
                return False
            break
        if b0 == 0xE5:
            score += 1
            continue
        if attr & 0xF0 >= 0x30:
            return False
        if attr & 0x10 and le32(entry, 28):
            return False
        if attr == 0x0F:
            continue
        if b0 <= 0x20:
            return False
        d = entry[24] | entry[25] << 8
        if not (d >> 9 >= 5 and 1 <= (d >> 5 & 0x0F) <= 12 and 1 <= (d & 0x1F) <= 31):
            return False
        score += 2
        if not all(short_name_char(c) for c in entry[1:11]):
            return False
    return score >= 2


def classify(sector, extended=False):
    """The file type code of a sector, by the signature tests in their order."""
    s = sector[:512].ljust(512, b"\0")
    if s[0:3] == b"\xFF\xD8\xFF":
        return 1 if s[3] in (0xE0, 0xE1) else 2
    if s[0:6] == b"GIF89a":
        return 3
    if extended and s[0:6] == b"GIF87a":
        return 36
    if s[0:2] == b"BM":
        return 4 if le32(s, 6) == 0 else 0
    if s[0:8] == OLE_SIGNATURE:
        return 5
    if s[4:19] == b"Standard Jet DB":
        return 6
    if extended and s[0:4] == b"RIFF" and s[8:12] == b"WEBP":
        return 37
    if extended and s[0:4] == b"\x1A\x45\xDF\xA3" and (b"\x42\x82\x84webm" in s[:64] or
                                                     b"\x42\x82\x88matroska" in s[:64]):
        return 44
    if extended and s[0:4] == b"fLaC" and s[4] & 0x7F == 0 and s[5:8] == b"\0\0\x22":
        return 45
    if extended and s[0:5] == b"OggS\0" and s[5] & 3 == 2 and le32(s, 18) == 0:
        return 46
    if s[0:4] == b"RIFF":
        form = s[8:12]
        if s[8:11] == b"CDR":
            return 27
        return {b"AVI ": 7, b"CDXA": 12, b"WAVE": 10, b"ACON": 11}.get(form, 0)
    if s[0:16] == ASF_HEADER:
        return 13 if s[30:46] == ASF_FILE_PROPERTIES else 20
    if extended and s[0] == 0 and s[1] == 0 and s[4:8] == b"ftyp":
        if s[8:12] == b"crx ":
            return 39
        if s[8:12] in HEIF_BRANDS:
            return 38
    if s[0] == 0 and s[1] == 0 and s[4:8] == b"ftyp":
        return 23 if s[8:11] == b"3gp" else 19 if s[8:11] == b"mp4" else 24
    provisional = 0
    if extended and dvd_navigation_pack(s):
        provisional = 50
    elif s[0:4] == b"\0\0\x01\xBA":
        if s[4] & 0xC0 == 0x40:
            provisional = 29 if pack_clock(s, 26) == 0 else 30
        elif s[4] & 0xE0 == 0x20:
            provisional = 31 if pack_clock(s, 24) == 0 else 32
    if extended and s[4] == s[196] == s[388] == 0x47 and opens_transport_stream(s[4:]):
        return 49
    if extended and s[0] == s[188] == s[376] == 0x47 and opens_transport_stream(s):
        return 48
    if s[4] == 0x47 and s[196] == 0x47 and s[388] == 0x47:
        t0, t1, t2 = be32(s, 0), be32(s, 192), be32(s, 384)
        if ((t1 - t0) % 2**32) & (2**30 - 1) <= 3200000 and ((t2 - t1) % 2**32) & (2**30 - 1) <= 3200000:
            return 33 if t0 == 0 else 34
    if s[0] == s[188] == s[376] == 0x47 and 0x47 not in (s[1], s[189], s[377]):
        return 35
    if s[0:4] == b"\x89PNG":
        return 9
    if s[0:3] == b"ID3":
        return 8
    if extended and s[0] == 0xFF and opens_on_frames(s):
        return MP3_FRAME
    if s[0:4] in TIFF_HEADERS:
        return 14
    if s[0:4] == b"FOVb":
        return 25
    if s[0:16] == b"FUJIFILMCCD-RAW ":
        return 26
    if s[0:7] == b"Rar!\x1A\x07\x00":
        return 15
    if extended and s[0:8] == b"Rar!\x1A\x07\x01\x00":
        return 42
    if s[0:4] == b"PK\x03\x04":
        if s[30:49] == b"[Content_Types].xml":
            return 21
        if s[30:50] == b"content/riffData.cdr":
            return 28
        return 16
    if s[0:4] == b"MSCF":
        return 17
    if extended and s[0:3] == b"\x1F\x8B\x08" and s[3] & 0xE0 == 0:
        return 40
    if s[0:8] == bytes.fromhex("377ABCAF271C0003"):
        return 18
    if extended and s[0:7] == bytes.fromhex("377ABCAF271C00"):
        return 43
    if s[0:5] == b"%PDF-":
        return 22
    if extended and s[0:15] == b"SQLite format 3":
        return 41
    if fat_directory(s):
        return DIRECTORY
    return provisional


def sector_name(offset):
    """The name a rescued file gets: its offset / 512 in base 26, eight letters."""
    v = offset // 512
    name = ""
    for _ in range(8):
        name = chr(65 + v % 26) + name
        v //= 26
    return name


def read_tsv(path):
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f if line.strip()]


def write_tsv(path, rows, columns):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\t".join(columns) + "\n")
        for row in rows:
            f.write("\t".join(str(row[c]) for c in columns) + "\n")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()



def check_corpus(corpus_dir):
    problems = []
    rows = read_tsv(os.path.join(corpus_dir, "corpus.tsv"))
    heads = {}
    for row in rows:
        with open(os.path.join(corpus_dir, "files", row["name"]), "rb") as f:
            data = f.read()
        # Files are found on a volume by their first sector.
        if data[:512] in heads:
            problems.append(f"{row['name']}: its first 512 bytes are those of {heads[data[:512]]}")
        heads[data[:512]] = row["name"]
        start = classify(data[:512])
        if start not in START_CODES[row["kind"]]:
            problems.append(f"{row['name']}: starts with code {start}, not one of a {row['kind']}")
        if row["kind"] == "7Z" and (start == 0) != (row["outcome"] == "none"):
            problems.append(f"{row['name']}: 7z format version and outcome disagree")
        for offset in range(512, len(data), 512):
            code = classify(data[offset:offset + 512], extended=True)
            if code in STREAM_STARTS and row["kind"] in ("MP3", "TS", "M2TS", "MPEG2PS"):
                continue
            # A lone frame header in other data is no start: the walk wants eight.
            if code == MP3_FRAME and not chains_frames(data, offset, 8):
                continue
            if code in EXTENDED_CARVED or code in (JPEG_OTHER, DIRECTORY):
                problems.append(f"{row['name']}: code {code} at byte {offset} inside the file")
    for p in problems:
        print("corpus:", p)
    total = sum(int(r["size"]) for r in rows)
    print(f"corpus: {len(rows)} files, {total / 1048576:.1f} MiB, {len(problems)} problems")
    return 1 if problems else 0



class Volume:
    """The image as the engine sees it: sectors of S bytes, clusters of spc."""

    def __init__(self, path, sector, spc, phase):
        self.path, self.s, self.spc, self.phase = path, sector, spc, phase
        self.size = os.path.getsize(path)
        self.sectors = self.size // sector
        self.f = open(path, "rb")

    def read(self, first, count=1):
        self.f.seek(first * self.s)
        return self.f.read(count * self.s)

    def cluster_start(self, n):
        return self.spc <= 1 or self.phase < 0 or n % self.spc == self.phase


def locate_all(volume, heads):
    """Sector indexes where each of the given first sectors lies in the image."""
    found = defaultdict(list)
    volume.f.seek(0)
    n = 0
    block_sectors = max(1, (8 << 20) // volume.s)
    while True:
        block = volume.f.read(block_sectors * volume.s)
        if not block:
            break
        for i in range(len(block) // volume.s):
            name = heads.get(block[i * volume.s:(i + 1) * volume.s])
            if name is not None:
                found[name].append(n + i)
        n += len(block) // volume.s
    return found


def parse_ranges(items):
    sectors = []
    for item in items:
        a, _, b = item.partition("-")
        sectors.extend(range(int(a), int(b or a) + 1))
    return sectors


def build_manifest(args):
    corpus = {r["name"]: r for r in read_tsv(os.path.join(args.corpus, "corpus.tsv"))}
    volume = Volume(args.image, args.sector, args.spc, args.phase)
    s = volume.s
    faults = dict(f.split("=", 1) for f in args.fault)
    entries = []
    wanted = []
    with open(args.placement, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                wanted.append(words)
    data_of = {}
    for words in wanted:
        with open(os.path.join(args.corpus, "files", words[0]), "rb") as g:
            data_of[words[0]] = g.read()
    heads = {data_of[w[0]][:s].ljust(s, b"\0"): w[0] for w in wanted if len(w) == 1}
    if len(heads) != sum(1 for w in wanted if len(w) == 1):
        sys.exit("placement: two files to locate share their first sector")
    located = locate_all(volume, heads)
    carved = EXTENDED_CARVED if args.extended else CARVED
    for words in wanted:
        name = words[0]
        row = dict(corpus[name])
        if args.extended:
            row["outcome"], row["extension"] = row["extended"], row["extended_extension"]
        data = data_of[name]
        count = -(-len(data) // s)
        note = []
        if words[1:]:
            sectors = parse_ranges(words[1:])[:count]
            if len(sectors) < count:
                sys.exit(f"placement of {name}: {len(sectors)} sectors, the file needs {count}")
        else:
            where = located.get(name, [])
            if len(where) != 1:
                sys.exit(f"placement of {name}: its first sector is found {len(where)} times")
            sectors = list(range(where[0], where[0] + count))
        intact = all(volume.read(n)[:min(s, len(data) - i * s)] == data[i * s:(i + 1) * s]
                     for i, n in enumerate(sectors))
        head = volume.read(sectors[0])[:min(s, len(data))] == data[:s]
        if not head:
            note.append("its first sector was overwritten on the volume")
        elif not intact:
            note.append("damaged on the volume")
        entries.append({"row": row, "data_size": len(data), "sectors": sectors, "intact": intact,
                        "head": head, "note": note, "name": name})

    # The classification pass: the first sector of every cluster, or of every
    # sector while the phase is still to be elected.
    by_start = {e["sectors"][0]: e for e in entries if e["head"]}
    candidates = []
    step_all = args.vote or volume.spc <= 1
    volume.f.seek(0)
    n = 0
    block_sectors = max(1, (8 << 20) // s)
    while True:
        block = volume.f.read(block_sectors * s)
        if not block:
            break
        for i in range(0, len(block) // s):
            k = n + i
            if not step_all and not volume.cluster_start(k):
                continue
            code = classify(block[i * s:i * s + 512], args.extended)
            if code:
                candidates.append((k, code))
        n += len(block) // s
    if args.vote and volume.spc > 1:
        votes = [0.0] * volume.spc
        for n, code in candidates:
            if code not in VOTELESS:
                votes[n % volume.spc] += 0.5 if code == JPEG_OTHER else 1.0
        elected = max(range(volume.spc), key=lambda i: (votes[i], -i))
        if elected != args.phase:
            sys.exit(f"the vote elects phase {elected}, the scenario meant {args.phase}: {votes}")
        candidates = [(n, c) for n, c in candidates if n % volume.spc == elected]

    # The recovery passes, from the highest candidate down. A lost file's
    # carver may keep or give back the sectors it walked; a verdict that
    # depends on them is uncertain.
    marked = {}
    strays = []

    def tail_mark(after, owner):
        n = after
        while volume.spc > 1 and (n - volume.phase) % volume.spc > 0:
            marked.setdefault(n, owner)
            n += 1

    def carve(n, e):
        row = e["row"]
        if n in marked:
            e["expect"] = "lost"
            e["note"].append(f"its first sector was taken by {marked[n]}")
            return
        if row["outcome"] == "stub":
            # Only the first box is walked, and it lies in the first sector.
            e["expect"] = "partial"
            e["note"].append(row["note"])
            marked[n] = e["name"]
            tail_mark(n + 1, e["name"])
            return
        count = len(e["sectors"])
        walk, k = [], n
        while len(walk) < count and k < volume.sectors:
            if k not in marked:
                walk.append(k)
            k += 1
        follows = walk == e["sectors"]
        span = range(n, max(e["sectors"][-1], walk[-1]) + 1)
        doubtful = sorted({marked[k] for k in span if k in marked and lost_walks.get(marked[k])})
        if follows and e["intact"]:
            e["expect"] = {"exact-released": "exact", "filtered": "none"}.get(row["outcome"], row["outcome"])
            if row["outcome"] == "filtered":
                e["note"].append(row["note"])
            if row["outcome"] != "exact-released":
                for k in walk:
                    marked[k] = e["name"]
                tail_mark(walk[-1] + 1, e["name"])
        else:
            e["expect"] = "lost"
            if not follows:
                e["note"].append("its fragments do not follow each other over free sectors")
            for k in walk:
                marked[k] = e["name"]
            lost_walks[e["name"]] = True
        if doubtful:
            e["expect"] = "uncertain"
            e["note"].append("depends on whether the carver of " + ", ".join(doubtful) +
                             " keeps the sectors it walked")

    lost_walks = {}
    for code_pass in ("A", "B"):
        for n, code in sorted(candidates, reverse=True):
            e = by_start.get(n)
            if code_pass == "A" and code == DIRECTORY and e is None:
                marked[n] = "a directory"
                tail_mark(n + 1, "a directory")
                continue
            if (code in SECOND_PASS) != (code_pass == "B"):
                continue
            if e is None:
                if code in carved or code == JPEG_OTHER:
                    strays.append((n, code))
                continue
            if e["row"]["outcome"] in CARVED_OUTCOMES:
                carve(n, e)

    for e in entries:
        row = e["row"]
        if "expect" in e:
            pass
        elif row["outcome"] == "noise":
            e["expect"] = "noise"
        elif row["outcome"] in CARVED_OUTCOMES and not e["head"]:
            e["expect"] = "lost"
        elif row["outcome"] in CARVED_OUTCOMES:
            e["expect"] = "none"
            e["note"].append("its start is not a cluster start the scan reads")
        else:
            e["expect"] = "none"
            e["note"].append(row["note"])
        if e["expect"] == "exact" and row["kind"] == "OLE" and s > 512 and e["data_size"] % s:
            # The compound file's length is rounded up to whole source sectors.
            e["expect"] = "partial"
            e["note"].append(f"its length is rounded up to whole {s}-byte sectors")
        if e["name"] in faults and e["expect"] == "exact":
            e["fault"] = faults.pop(e["name"])
    if faults:
        sys.exit(f"known faults for files that are not expected back: {', '.join(faults)}")

    out_rows = []
    for e in sorted(entries, key=lambda e: e["sectors"][0]):
        row = e["row"]
        offset = e["sectors"][0] * s
        base = sector_name(offset)
        ext = row["extension"]
        out_rows.append({
            "name": row["name"], "sha256": row["sha256"], "size": row["size"], "kind": row["kind"],
            "expect": e["expect"], "offset": offset,
            # A start overwritten by another file is that file's start.
            "rescued": "-" if not e["head"] else f"{base}.{ext}" if ext != "-" else base,
            "fault": e.get("fault", "-"), "note": "; ".join(dict.fromkeys(e["note"])) or "-"})
    write_tsv(args.out, out_rows,
              ["name", "sha256", "size", "kind", "expect", "offset", "rescued", "fault", "note"])
    for n, code in strays:
        print(f"manifest: stray candidate of code {code} at sector {n}", file=sys.stderr)
    counts = defaultdict(int)
    for r in out_rows:
        counts[r["expect"]] += 1
    print("manifest: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())), file=sys.stderr)
    return 0


def fat_chains(args):
    """mshowfat's cluster lists as placement lines in sectors of the volume."""
    with open(args.image, "rb") as f:
        boot = f.read(512)
    bps, spc = struct.unpack_from("<H", boot, 11)[0], boot[13]
    reserved, fats, roots = struct.unpack_from("<H", boot, 14)[0], boot[16], struct.unpack_from("<H", boot, 17)[0]
    per_fat = struct.unpack_from("<H", boot, 22)[0] or struct.unpack_from("<I", boot, 36)[0]
    first = reserved + fats * per_fat + roots * 32 // bps
    for line in sys.stdin:
        path, _, chains = line.strip().partition(" ")
        if not chains:
            continue
        ranges = []
        for group in chains.split():
            a, _, b = group.strip("<>").partition("-")
            a, b = int(a), int(b or a)
            ranges.append(f"{first + (a - 2) * spc}-{first + (b - 1) * spc - 1}")
        print(os.path.basename(path), " ".join(ranges))
    return 0


def exfat_free(args):
    """Byte offset of the first free cluster of a fresh exFAT volume, by its
    allocation bitmap, and the cluster size."""
    with open(args.image, "rb") as f:
        boot = f.read(512)
        sector = 1 << boot[0x6C]
        cluster = sector << boot[0x6D]
        heap = struct.unpack_from("<I", boot, 0x58)[0] * sector
        root = struct.unpack_from("<I", boot, 0x60)[0]
        f.seek(heap + (root - 2) * cluster)
        entries = f.read(cluster)
        for i in range(0, len(entries), 32):
            if entries[i] == 0x81:
                first, length = struct.unpack_from("<IQ", entries, i + 20)
                f.seek(heap + (first - 2) * cluster)
                bitmap = f.read(length)
                break
        else:
            sys.exit("exfat-free: no allocation bitmap in the root directory")
    for index, byte in enumerate(bitmap):
        if byte != 0xFF:
            bit = next(b for b in range(8) if not byte >> b & 1)
            print(heap + (index * 8 + bit) * cluster, cluster)
            return 0
    sys.exit("exfat-free: the volume is full")


def bench_image(args):
    """The benchmark's disk: no partition table, no boot sector; the corpus
    over and over at the cluster starts of a lost volume that began at sector
    63 with 4 KiB clusters (phase 7), with a gap of 0 to 5 clusters after each
    file that holds noise or is left a hole of the sparse file, and 8 MiB of
    hole after each round of the corpus."""
    import random
    rows = read_tsv(os.path.join(args.corpus, "corpus.tsv"))
    files = {}
    for r in rows:
        with open(os.path.join(args.corpus, "files", r["name"]), "rb") as f:
            files[r["name"]] = f.read()
    noise = random.Random(args.seed).randbytes(8 << 20)
    target = int(args.size_gib * (1 << 30))
    spc, phase, cluster = 8, 7, 4096
    out_rows = []
    with open(args.image, "wb") as img:
        img.truncate(0)
        # The lost volume's boot sector and first clusters, overwritten.
        img.seek(63 * 512)
        img.write(noise[:64 * cluster])
        at = 63 * 512 + 64 * cluster
        i = 0
        while at < target:
            for r in rows:
                data = files[r["name"]]
                if at + len(data) > target:
                    break
                img.seek(at)
                img.write(data)
                expect = {"exact-released": "exact", "filtered": "none", "stub": "partial"}.get(
                    r["outcome"], r["outcome"])
                x_ext = r["extended_extension"]
                out_rows.append({
                    "name": r["name"], "sha256": r["sha256"], "size": r["size"], "kind": r["kind"],
                    "expect": expect, "offset": at,
                    "rescued": sector_name(at) + ("." + r["extension"] if r["extension"] != "-" else ""),
                    "rescued_extended": sector_name(at) + ("." + x_ext if x_ext != "-" else ""),
                    "fault": "-", "note": "-"})
                next_sector = -(-(at + len(data)) // 512)
                at = (next_sector + (phase - next_sector) % spc) * 512
                gap = (i * 7 % 6) * cluster
                if gap and i % 2:
                    img.seek(at)
                    start = (i * 4099 * 512) % (len(noise) - gap)
                    img.write(noise[start:start + gap])
                at += gap
                i += 1
            else:
                # A stretch the volume never wrote: a hole of the sparse file.
                at += 2048 * cluster
                continue
            break
        img.truncate(target)
    write_tsv(args.out, out_rows,
              ["name", "sha256", "size", "kind", "expect", "offset", "rescued", "fault", "note",
               "rescued_extended"])
    print(f"bench image: {target / (1 << 30):.2f} GiB, {len(out_rows)} files", file=sys.stderr)
    return 0



def check(args):
    rows = read_tsv(args.manifest)
    # Rescued files carry eight capital letters and an extension; the run's
    # reports beside them are not counted.
    outputs = sorted(o for o in os.listdir(args.output)
                     if len(o) > 9 and o[8] == "." and o[:8].isalpha() and o[:8].isupper())
    by_base = defaultdict(list)
    for name in outputs:
        by_base[name.split(".")[0]].append(name)
    claimed = set()
    failures, notes = [], []
    table = OrderedDict()

    def line(kind):
        return table.setdefault(kind, dict(files=0, expected=0, exact=0, partial=0, missed=0, extra=0))

    for r in rows:
        t = line(r["kind"])
        t["files"] += 1
        expect = r["expect"]
        if expect == "exact":
            t["expected"] += 1
        base = r["rescued"].split(".")[0]
        got = by_base.get(base, []) if base != "-" else []
        claimed.update(got)
        if r["kind"] == "TIFF":
            # A raw file's preview, if any, lies beside it under the same base name.
            got = [g for g in got if not g.endswith(".JPG")]
        exact = [g for g in got if g == r["rescued"] and sha256_of(os.path.join(args.output, g)) == r["sha256"]]
        label = f"{r['name']} ({r['kind']}, at byte {r['offset']})"
        if exact:
            t["exact"] += 1
        elif got:
            t["partial"] += 1
            for g in got:
                path = os.path.join(args.output, g)
                size, length = int(r["size"]), os.path.getsize(path)
                with open(path, "rb") as f:
                    head = hashlib.sha256(f.read(size)).hexdigest()
                how = (f"the whole file and {length - size} bytes more" if head == r["sha256"] and length > size
                       else f"{length} bytes, not the file's {size}")
                notes.append(f"{label} came back as {g}: {how}")
        if expect == "exact" and not exact:
            t["missed"] += 1
            how = f"came back as {', '.join(got)}, not identical" if got else "did not come back"
            if r["fault"] != "-":
                notes.append(f"KNOWN FAULT {label}: {how}; {r['fault']}")
            else:
                failures.append(f"{label} {how} as {r['rescued']}")
        elif expect == "exact" and r["fault"] != "-":
            notes.append(f"known fault no longer shows: {label}: {r['fault']}")
        elif expect in ("none", "noise") and got:
            failures.append(f"{label} was written as {', '.join(got)}, but the rules refuse it ({r['note']})")
        elif expect == "partial" and exact:
            notes.append(f"{label} came back whole, expected partial ({r['note']})")
        elif expect == "partial" and not got:
            notes.append(f"{label} did not come back, expected partial ({r['note']})")
    order = list(START_CODES)
    table = OrderedDict(sorted(table.items(), key=lambda kv: order.index(kv[0]) if kv[0] in order else 99))
    extras = [o for o in outputs if o not in claimed]
    for o in extras:
        kind = KIND_OF_EXTENSION.get(o.rsplit(".", 1)[-1], o.rsplit(".", 1)[-1])
        line(kind)["extra"] += 1

    title = args.title or os.path.basename(args.manifest)
    print(f"== {title}: {len(outputs)} files in the output folder")
    columns = (("files", 6), ("expected", 9), ("exact", 7), ("partial", 9), ("missed", 8), ("extra", 7))
    print(f"{'kind':<9}" + "".join(f"{c:>{w}}" for c, w in columns))
    total = defaultdict(int)
    for kind, t in table.items():
        print(f"{kind:<9}" + "".join(f"{t[c]:>{w}}" for c, w in columns))
        for c in t:
            total[c] += t[c]
    print(f"{'all':<9}" + "".join(f"{total[c]:>{w}}" for c, w in columns))
    print("(files: placed on the volume; expected: to come back byte-identical; partial: "
          "something else under the file's name; extra: files at no placed file's start)")
    for o in extras:
        print(f"extra: {o} ({os.path.getsize(os.path.join(args.output, o))} bytes)")
    for n in notes:
        print("note:", n)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0



def recall(args):
    rows = read_tsv(args.manifest)
    runs = [("rescued", set(os.listdir(args.ours)), args.ours)]
    if args.extended:
        runs.append(("rescued_extended", set(os.listdir(args.extended)), args.extended))
    theirs = defaultdict(set)
    for top in args.photorec:
        for root, _, files in os.walk(top):
            for name in files:
                stem = name.split(".")[0]
                sector = int(stem[1:]) if stem[:1] == "f" and stem[1:].isdigit() else -1
                theirs[sha256_of(os.path.join(root, name))].add(sector)
    stats = OrderedDict()
    hashes = {}
    for r in rows:
        # Every file of a kind any of the programs looks for, also those the
        # rules here refuse; noise is nobody's.
        if r["kind"] in ("TEXT", "RANDOM", "ELF"):
            continue
        t = stats.setdefault(r["kind"], [0] * (len(runs) + 2))
        t[0] += 1
        for i, (column, names, folder) in enumerate(runs, start=1):
            if r[column] not in names:
                continue
            path = os.path.join(folder, r[column])
            if path not in hashes:
                hashes[path] = sha256_of(path)
            if hashes[path] == r["sha256"]:
                t[i] += 1
        sectors = theirs.get(r["sha256"], set())
        if int(r["offset"]) // 512 in sectors or -1 in sectors:
            t[-1] += 1
    heads = ["snapsalvage"] if not args.extended else ["classic", "extended"]
    print("| kind | files | " + " | ".join(heads) + " | photorec |")
    print("|---|---:|" + "---:|" * (len(heads) + 1))
    total = [0] * (len(runs) + 2)
    for kind, t in stats.items():
        print(f"| {kind} | {t[0]} | " + " | ".join(f"{v / t[0]:.0%}" for v in t[1:]) + " |")
        total = [a + b for a, b in zip(total, t)]
    print(f"| all | {total[0]} | " + " | ".join(f"{v / total[0]:.0%}" for v in total[1:]) + " |")
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("check-corpus")
    p.add_argument("corpus")
    p = sub.add_parser("manifest")
    p.add_argument("--corpus", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--placement", required=True)
    p.add_argument("--sector", type=int, default=512)
    p.add_argument("--spc", type=int, required=True)
    p.add_argument("--phase", type=int, required=True)
    p.add_argument("--vote", action="store_true")
    p.add_argument("--extended", action="store_true")
    p.add_argument("--fault", action="append", default=[])
    p.add_argument("--out", required=True)
    p = sub.add_parser("fat-chains")
    p.add_argument("image")
    p = sub.add_parser("exfat-free")
    p.add_argument("image")
    p = sub.add_parser("bench-image")
    p.add_argument("--corpus", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--size-gib", type=float, default=2.25)
    p.add_argument("--seed", type=int, default=9)
    p.add_argument("--out", required=True)
    p = sub.add_parser("check")
    p.add_argument("--manifest", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--title")
    p = sub.add_parser("recall")
    p.add_argument("--manifest", required=True)
    p.add_argument("--ours", required=True)
    p.add_argument("--extended")
    p.add_argument("--photorec", nargs="+", required=True)
    args = parser.parse_args()
    if args.command == "check-corpus":
        return check_corpus(args.corpus)
    if args.command == "manifest":
        return build_manifest(args)
    if args.command == "check":
        return check(args)
    if args.command == "fat-chains":
        return fat_chains(args)
    if args.command == "exfat-free":
        return exfat_free(args)
    if args.command == "bench-image":
        return bench_image(args)
    return recall(args)


if __name__ == "__main__":
    sys.exit(main())
