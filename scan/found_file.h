#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "scan/sector_list.h"
#include "settings/scan_settings.h"
#include "validator/decoder_kind.h"

namespace snapsalvage {

class FileBytes;
class SectorRun;

// A stretch of a file's bytes that lies in one piece on the source.
struct Extent {
  int64_t offset;  // device byte offset of its first byte
  int64_t length;  // > 0
  bool operator==(const Extent&) const = default;
};

// How a found file proves itself a file and not merely bytes that look like
// one's start.
enum class Proof : uint8_t {
  Structure,    // its walk reached every structure its format links
  WalkDecoded,  // its walk decoded the content as well (an archive inflated)
  Decoder,      // a decoder in the validator process, of `decoder` kind
  Check,        // a decode in this process, `check`
  Preview,      // a raw file whose embedded preview decoded
};

// What a check made of a file: sound, refused, or damaged (it decodes to
// its end, through data the decoder found corrupt).
struct CheckAnswer {
  enum class Kind : uint8_t { Sound, Damaged, Refused };
  Kind kind = Kind::Refused;
  // For Damaged: the file offset where the decoder first met corrupt data
  // (the file's length when its data only ran out early), and where the
  // bytes that show anything begin (a picture's first coded data): a part
  // cut before there shows nothing.
  int64_t troubleAt = 0;
  int64_t showsFrom = 0;

  // A check that knows only pass or fail.
  CheckAnswer(bool sound) : kind(sound ? Kind::Sound : Kind::Refused) {}  // NOLINT
  CheckAnswer(Kind kind, int64_t troubleAt = 0, int64_t showsFrom = 0)
      : kind(kind), troubleAt(troubleAt), showsFrom(showsFrom) {}
};

// Where a found file lies and how long it is.
struct FilePlace {
  // Where the scan met the file's start: the file is named after it.
  int64_t startOffset = 0;
  // The file's bytes on the source, in file order, adjacent stretches
  // merged; together `length` bytes, fewer only where the source ran out
  // (the file then fails to write), none where the place is not known.
  std::vector<Extent> extents = {};
  int64_t length = 0;
};

// What a carver found, handed to the output step (scan/keep_file.h), which
// knows nothing of the format: it reads, checks, writes and reports.
struct FoundFile {
  FilePlace place;
  std::string extension;  // with its dot: ".JPG"
  // Cut short by the end of the scan range: never said to be decoded.
  bool cutShort = false;
  double shootingTime = kNoTime;  // stamped when > 0
  Proof proof = Proof::Structure;
  DecoderKind decoder = DecoderKind::Gif;  // for Proof::Decoder
  int decoderSeconds = 10;                 // for Proof::Decoder
  // For Proof::Check: reads the file slice by slice and judges it.
  std::function<CheckAnswer(FileBytes&)> check = {};
  // The file's bytes when the walk already holds them all (a raw file and
  // its preview): written from here instead of read again. Empty, and for
  // a file proved by a decoder or a check: the file is read from its
  // extents, slice by slice (those then start on a sector).
  std::span<const uint8_t> bytes = {};
  // Counted among the rescued files; a raw file's preview written beside
  // it is not.
  bool counted = true;
  // A picture that may lie in pieces (a JPEG): under the extended rules a
  // damaged one waits, until the scan's passes end, for its pieces to be
  // looked for (scan/keep_file.h).
  bool mayBeInPieces = false;
};

// A picture the extended rules found damaged, kept aside with its check's
// answer until the passes end: then its pieces are looked for, and it is
// written reassembled, or else as its part that decodes.
struct BrokenPicture {
  FoundFile file;
  CheckAnswer answer;
};

// The extents of a file of `length` bytes that starts `skip` bytes into
// `sectors` (in file order); they stop short where the sectors do.
std::vector<Extent> ExtentsOf(const SectorList& sectors, int64_t sectorBytes, int64_t length,
                              int64_t skip = 0);
// The extents of the `length` bytes from file offset `skip` of a file laid
// over `extents` (a preview inside a raw file).
std::vector<Extent> ExtentsWithin(std::span<const Extent> extents, int64_t skip, int64_t length);
// The sectors under `extents`, in file order, for extents read from the
// source (each starts on a sector).
SectorList SectorsUnder(const std::vector<Extent>& extents, int64_t sectorBytes);
// The part of `place` that ends at the start of the cluster (of
// `sectorsPerCluster` sectors, laid as the file's first sector begins one)
// holding file offset `at`; all of it when `at` is its length or beyond.
FilePlace CutAtCluster(const FilePlace& place, int64_t at, int64_t sectorBytes,
                       int64_t sectorsPerCluster);
// The first `length` bytes of a run's file.
FilePlace PlaceOf(SectorRun& run, int64_t length);

}  // namespace snapsalvage
