#include "carvers/images/jpeg_reassembly.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "carvers/images/exif.h"
#include "carvers/images/jpeg.h"
#include "scan/keep_file.h"
#include "scan/rescued_output.h"
#include "scan/run_bytes.h"

namespace snapsalvage {

namespace {

// What continues a picture is looked for this far past its break...
constexpr int64_t kSearchBytes = int64_t{64} << 20;
// ...among at most this many clusters that could continue it: each guess is
// a decode of the picture from its start.
constexpr int kGuessesPerBreak = 256;
// A piece ends within this, as a photo ends within it under the classic
// rules.
constexpr int64_t kPieceBytes = int64_t{20} << 20;
// Breaks beyond this many pieces are not followed.
constexpr int kMostPieces = 4;
// Each guess decodes the picture from its start: a picture gets at most
// this many bytes decoded, whatever its breaks and pieces (about half a
// second of a core's time), so that a large photo is given fewer guesses
// than a small one rather than more time.
constexpr int64_t kDecodedBytesPerPicture = int64_t{48} << 20;
// Where the picture's own data ends is looked for at most at this many
// cluster starts.
constexpr size_t kBreaksTried = 8;

// The volume as the search sees it: clusters laid as the picture's first
// sector begins one, and the sectors the sound files took.
struct Volume {
  ScanContext& context;
  int64_t sectorBytes;
  int64_t clusterSectors;
  int64_t grid;        // a sector where a cluster begins
  int64_t* bytesLeft;  // to decode for the picture searched for

  int64_t ClusterAtOrAfter(int64_t sector) const {
    const int64_t into = ((sector - grid) % clusterSectors + clusterSectors) % clusterSectors;
    return into == 0 ? sector : sector + clusterSectors - into;
  }
  // Sectors of the cluster at `first` that lie in the range, none when any
  // of them is taken.
  int64_t FreeSectorsAt(int64_t first) const {
    const int64_t count = std::min(clusterSectors, context.rangeLastSector - first + 1);
    for (int64_t k = 0; k < count; ++k)
      if (context.bitmap.IsSectorMarked(first + k)) return 0;
    return std::max<int64_t>(count, 0);
  }
  bool Read(int64_t sector, int64_t count, std::vector<uint8_t>& into) const {
    into.resize(static_cast<size_t>(count * sectorBytes));
    return context.Read(into.data(), static_cast<int32_t>(into.size()), sector * sectorBytes) == 0;
  }
};

// Where the first end marker lies in `bytes` (the index of its D9), `last`
// being the byte before them; -1 when none does.
int64_t EndMarkerIn(const std::vector<uint8_t>& bytes, int last) {
  if (bytes.empty()) return -1;
  if (last == 0xFF && bytes[0] == 0xD9) return 0;
  for (size_t i = 1; i < bytes.size(); ++i)
    if (bytes[i] == 0xD9 && bytes[i - 1] == 0xFF) return static_cast<int64_t>(i);
  return -1;
}

// Whether a cluster can be entropy-coded data of a picture: an FF in it is
// stuffed (FF 00), a restart marker, the end marker or fill before it. A
// cluster of another file's header, of most other kinds of data, or of
// zeros is not looked at further.
bool CanBeCodedData(const std::vector<uint8_t>& bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == bytes[0]; }))
    return false;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] != 0xFF) continue;
    const uint8_t next = bytes[i + 1];
    if (next == 0xD9) return true;
    if (next != 0x00 && next != 0xFF && (next < 0xD0 || next > 0xD7)) return false;
  }
  return true;
}

// The bytes from the cluster at `first` on, over the free clusters (those
// of sound files stepped round, as the carver steps round them), up to the
// end marker: the rest of the picture, when `first` continues it.
struct Piece {
  std::vector<Extent> extents;
  int64_t length = 0;
  bool ended = false;
};

void Append(std::vector<Extent>& extents, Extent extent) {
  if (!extents.empty() && extents.back().offset + extents.back().length == extent.offset)
    extents.back().length += extent.length;
  else
    extents.push_back(extent);
}

Piece TakePiece(const Volume& volume, int64_t first, int64_t most = kPieceBytes) {
  Piece piece;
  std::vector<uint8_t> bytes;
  int last = -1;
  for (int64_t cluster = first; cluster <= volume.context.rangeLastSector && piece.length < most;
       cluster += volume.clusterSectors) {
    const int64_t count = volume.FreeSectorsAt(cluster);
    if (count == 0) continue;
    if (!volume.Read(cluster, count, bytes)) break;
    const int64_t end = EndMarkerIn(bytes, last);
    const int64_t taken = end >= 0 ? end + 1 : static_cast<int64_t>(bytes.size());
    Append(piece.extents, {cluster * volume.sectorBytes, taken});
    piece.length += taken;
    if (end >= 0) {
      piece.ended = true;
      break;
    }
    last = bytes.back();
  }
  return piece;
}

FilePlace Joined(const FilePlace& head, const Piece& piece) {
  FilePlace whole = head;
  for (const Extent& extent : piece.extents) Append(whole.extents, extent);
  whole.length += piece.length;
  return whole;
}

// How far a picture agrees with its thumbnail. Both are compared on a grid
// of the smaller one's size, cell by cell (the mean grey of each). Data that
// is not the picture's draws noise, a flat grey or a smear from where it
// begins, and no longer looks like the thumbnail, however well it decodes:
// on the used card's photos a row of the picture's own differs from its
// thumbnail by about a level on average where the thumbnail's cells spread
// by eight, and a flat rendition of another file's data by about the spread.
// A row agrees when it differs by at most this many levels...
constexpr double kFlatTolerance = 3;
// ...or by at most this share of how much the thumbnail's cells spread
// about their mean along the row.
constexpr double kSpreadShare = 0.4;

bool RowAgrees(double error, double spread) {
  return error <= kFlatTolerance || error <= kSpreadShare * spread;
}

struct Agreement {
  int gridRows = 0;  // of the comparison grid
  int goodRows = 0;  // the leading grid rows that agree
  // The picture rows (at its decoded scale) the first grid row that does not
  // agree begins with.
  int firstBadPictureRow = 0;
};

// None when the two do not have the same shape: a thumbnail with bars, or
// one of another picture.
std::optional<Agreement> Compare(const GreyPicture& picture, const GreyPicture& thumb) {
  const int pw = picture.width, ph = picture.height, tw = thumb.width, th = thumb.height;
  if (pw <= 0 || ph <= 0 || tw <= 0 || th <= 0) return std::nullopt;
  const double shape = double(pw) * th / (double(ph) * tw);
  if (shape < 0.97 || shape > 1.03) return std::nullopt;
  const int gw = std::min(pw, tw), gh = std::min(ph, th);
  const int given = static_cast<int>(picture.readTo.size());
  const auto mean = [](const GreyPicture& g, int rows, int x0, int x1, int y0, int y1) {
    int64_t sum = 0, count = 0;
    for (int y = y0; y < y1 && y < rows; ++y)
      for (int x = x0; x < x1; ++x, ++count)
        sum += g.pixels[static_cast<size_t>(y) * static_cast<size_t>(g.width) +
                        static_cast<size_t>(x)];
    return count > 0 ? double(sum) / double(count) : -1000.0;
  };
  Agreement agreement;
  agreement.gridRows = gh;
  std::vector<double> cells;
  for (int gy = 0; gy < gh; ++gy) {
    const int py0 = gy * ph / gh, py1 = std::max(py0 + 1, (gy + 1) * ph / gh);
    const int ty0 = gy * th / gh, ty1 = std::max(ty0 + 1, (gy + 1) * th / gh);
    double error = 0, level = 0, spread = 0;
    cells.clear();
    for (int gx = 0; gx < gw; ++gx) {
      const int px0 = gx * pw / gw, px1 = std::max(px0 + 1, (gx + 1) * pw / gw);
      const int tx0 = gx * tw / gw, tx1 = std::max(tx0 + 1, (gx + 1) * tw / gw);
      const double expected = mean(thumb, th, tx0, tx1, ty0, ty1);
      error += std::abs(mean(picture, given, px0, px1, py0, py1) - expected);
      cells.push_back(expected);
      level += expected;
    }
    level /= gw;
    for (const double cell : cells) spread += std::abs(cell - level);
    if (py1 > given || !RowAgrees(error / gw, spread / gw)) {
      agreement.firstBadPictureRow = py0;
      return agreement;
    }
    agreement.goodRows = gy + 1;
  }
  agreement.firstBadPictureRow = ph;
  return agreement;
}

// Whether the search for one break may try one more guess.
bool Searching(const Volume& volume, int guesses) {
  const bool budgetLeft = *volume.bytesLeft > 0;
  return budgetLeft && guesses < kGuessesPerBreak;
}

GreyPicture DecodeGuess(const Volume& volume, const FilePlace& guess, int64_t stopAfter) {
  *volume.bytesLeft -= std::min(guess.length, stopAfter);
  RunBytes bytes(*volume.context.source.source, SectorsUnder(guess.extents, volume.sectorBytes),
                 volume.sectorBytes, guess.length);
  GreyPicture grey;
  grey.stopAfter = stopAfter;
  if (!DecodeJpegGrey(bytes, JpegDecodeScale::Eighth, grey)) grey = {};
  return grey;
}

// The file offsets, latest first, where the picture's own data may end when
// its decode stops agreeing with the thumbnail at `agreement`: the cluster
// starts between the end of the last rows that agree (less a cluster, the
// decoder's rows ending a little after their data) and the end of the
// first rows that do not.
std::vector<int64_t> BreaksBefore(const Volume& volume, const GreyPicture& picture,
                                  const Agreement& agreement, int64_t headLength) {
  const int rows = static_cast<int>(picture.readTo.size());
  if (rows == 0) return {};
  const int64_t clusterBytes = volume.clusterSectors * volume.sectorBytes;
  const int span = std::max(1, picture.height / std::max(1, agreement.gridRows));
  // Two rows of blocks back: the rows a break begins in may still agree in
  // the mean, the foreign data drawn in their right part only.
  const int lastGood = std::clamp(agreement.firstBadPictureRow - 2 * span - 2, 0, rows - 1);
  const int firstBad = std::clamp(agreement.firstBadPictureRow + 1, 0, rows - 1);
  const int64_t from = picture.readTo[static_cast<size_t>(lastGood)] - clusterBytes;
  const int64_t to = picture.readTo[static_cast<size_t>(firstBad)];
  std::vector<int64_t> breaks;
  for (int64_t at = to / clusterBytes * clusterBytes;
       at > std::max(from, headLength) && breaks.size() < kBreaksTried; at -= clusterBytes)
    breaks.push_back(at);
  return breaks;
}

// The picture whose first `head.length` bytes are its own, completed over
// the free clusters after them: the nearest cluster whose piece makes the
// whole picture agree with its thumbnail and decode without a warning to
// its end marker; else, when one took the agreement further past the seam
// than any other, the search goes on from where that one stops agreeing.
std::optional<FilePlace> Complete(const Volume& volume, const FilePlace& head,
                                  const GreyPicture& thumb, int pieces, bool onlyAfterTaken) {
  const Extent& tail = head.extents.back();
  const int64_t after = (tail.offset + tail.length + volume.sectorBytes - 1) / volume.sectorBytes;
  const int64_t clusterBytes = volume.clusterSectors * volume.sectorBytes;
  std::optional<FilePlace> furthest;
  GreyPicture furthestGrey;
  Agreement furthestAgreement;
  int seamRow = -1;
  std::vector<uint8_t> bytes;
  int guesses = 0;
  // After the break first, nearest first; then from the range's start up to
  // the picture's: a camera that reached the card's end goes on in the
  // first free clusters.
  const int64_t headStart = head.extents.front().offset / volume.sectorBytes;
  const struct {
    int64_t from, to;  // sectors, the last excluded
  } stretches[] = {
      {volume.ClusterAtOrAfter(after),
       std::min(volume.context.rangeLastSector + 1, after + kSearchBytes / volume.sectorBytes)},
      {volume.ClusterAtOrAfter(std::max<int64_t>(volume.context.settings.firstSector, 0)),
       std::min(headStart, after)},
  };
  // A piece most often begins where another file's clusters end: those
  // clusters are tried first, then the others.
  for (const bool afterTaken : {true, false})
    for (const auto& stretch : stretches)
      if (afterTaken || !onlyAfterTaken)
        for (int64_t cluster = stretch.from; cluster < stretch.to && Searching(volume, guesses);
             cluster += volume.clusterSectors) {
          const int64_t count = volume.FreeSectorsAt(cluster);
          if (count == 0) continue;
          const bool followsTaken = cluster - volume.clusterSectors < 0 ||
                                    volume.FreeSectorsAt(cluster - volume.clusterSectors) == 0;
          if (followsTaken != afterTaken || !volume.Read(cluster, count, bytes) ||
              !CanBeCodedData(bytes))
            continue;
          ++guesses;
          // First only as far as the rows just past the seam: most guesses end
          // there, and cost no more than that.
          const Piece first = TakePiece(volume, cluster, 2 * clusterBytes);
          if (first.length == 0) continue;
          const GreyPicture start =
              DecodeGuess(volume, Joined(head, first), head.length + 2 * clusterBytes);
          const std::optional<Agreement> near = Compare(start, thumb);
          if (!near) continue;
          if (seamRow < 0) {
            const auto seam =
                std::lower_bound(start.readTo.begin(), start.readTo.end(), head.length);
            seamRow = static_cast<int>(seam - start.readTo.begin());
          }
          const int seamGrid = seamRow * near->gridRows / std::max(1, start.height);
          // Every row given so far must agree, and one past the seam at least,
          // unless the picture's last rows lie further on.
          const int givenGrid =
              static_cast<int>(start.readTo.size()) * near->gridRows / std::max(1, start.height);
          if (near->goodRows <= seamGrid && near->goodRows < givenGrid) continue;
          const Piece piece = TakePiece(volume, cluster);
          const FilePlace guess = Joined(head, piece);
          const GreyPicture whole = DecodeGuess(volume, guess, INT64_MAX);
          const std::optional<Agreement> all = Compare(whole, thumb);
          if (!all) continue;
          if (all->goodRows == all->gridRows && whole.troubleAt < 0 && piece.ended) return guess;
          if (all->goodRows > (furthest ? furthestAgreement.goodRows : seamGrid + 1)) {
            furthest = guess;
            furthestGrey = whole;
            furthestAgreement = *all;
          }
        }
  if (!furthest || pieces + 1 >= kMostPieces) return std::nullopt;
  for (const int64_t at : BreaksBefore(volume, furthestGrey, furthestAgreement, head.length)) {
    const FilePlace longer = CutAtCluster(*furthest, at, volume.sectorBytes, volume.clusterSectors);
    if (longer.length <= head.length) continue;
    if (auto found = Complete(volume, longer, thumb, pieces + 1, onlyAfterTaken)) return found;
  }
  return std::nullopt;
}

// Whether a sector of `head` past what the picture kept meanwhile has gone
// to another picture since: that head is no longer the picture's to have.
bool TakenBeyond(const ScanContext& context, const FilePlace& head, const FilePlace& kept) {
  const SectorList sectors = SectorsUnder(head.extents, context.bytesPerSector);
  const int64_t from = kept.length / context.bytesPerSector;
  int64_t index = 0;
  for (const SectorList::Stretch& stretch : sectors.Stretches())
    for (int64_t k = 0; k < stretch.count; ++k, ++index)
      if (index >= from && context.bitmap.IsSectorMarked(stretch.first + k)) return true;
  return false;
}

// The thumbnail in the picture's first bytes, decoded to grey; none when it
// has none.
GreyPicture ThumbnailOf(const Volume& volume, const FilePlace& head) {
  const int64_t length = std::min<int64_t>(head.length, 65536 + 4);
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  RunBytes file(*volume.context.source.source, SectorsUnder(head.extents, volume.sectorBytes),
                volume.sectorBytes, head.length);
  if (file.ReadAt(0, bytes.data(), length) != length) return {};
  const std::span<const uint8_t> thumbnail = ExifThumbnail(bytes);
  GreyPicture grey;
  MemoryFileBytes small(thumbnail);
  if (thumbnail.empty() || !DecodeJpegGrey(small, JpegDecodeScale::Full, grey) ||
      grey.troubleAt >= 0)
    return {};
  return grey;
}

}  // namespace

void ReassembleBrokenPictures(ScanContext& context, bool search) {
  std::vector<BrokenPicture> pictures = std::move(context.brokenPictures);
  context.brokenPictures.clear();
  std::sort(pictures.begin(), pictures.end(), [](const BrokenPicture& a, const BrokenPicture& b) {
    return a.file.place.startOffset < b.file.place.startOffset;
  });
  const int64_t s = context.bytesPerSector;
  const int64_t spc = std::max<int64_t>(context.sectorsPerCluster, 1);
  // Only what the search needs of each picture is kept between the two
  // loops: a card may hold thousands of broken pictures.
  struct Search {
    std::vector<int64_t> breaks;  // latest first
    FilePlace kept;               // what stays the picture's own meanwhile
  };
  std::vector<Search> searches(pictures.size());
  // Only a picture that carries a thumbnail is rebuilt: the thumbnail tells
  // where its own data ends and which piece continues it. What followed
  // the earliest place its data may end is not known to be its own: it goes
  // back among the free sectors before any search, so that one picture's
  // run does not hide another's piece.
  for (size_t i = 0; i < pictures.size(); ++i) {
    const BrokenPicture& picture = pictures[i];
    const FilePlace& place = picture.file.place;
    Search& search_ = searches[i];
    int64_t unbounded = INT64_MAX;
    const Volume volume{context, s, spc, place.startOffset / s, &unbounded};
    search_.kept = CutAtCluster(place, picture.answer.troubleAt, s, spc);
    const GreyPicture thumb = search ? ThumbnailOf(volume, search_.kept) : GreyPicture{};
    const GreyPicture found =
        thumb.height > 0 ? DecodeGuess(volume, place, INT64_MAX) : GreyPicture{};
    const std::optional<Agreement> agreement = Compare(found, thumb);
    if (agreement && agreement->goodRows < agreement->gridRows) {
      search_.breaks = BreaksBefore(volume, found, *agreement, picture.answer.showsFrom);
      if (!search_.breaks.empty())
        search_.kept =
            CutAtCluster(place, std::min(search_.breaks.back(), search_.kept.length), s, spc);
    }
    // Whole clusters: the run marked its last cluster's tail as its own.
    const SectorList sectors = SectorsUnder(place.extents, s);
    const int64_t kept = search_.kept.length / s;
    int64_t index = 0;
    for (const SectorList::Stretch& stretch : sectors.Stretches())
      for (int64_t k = 0; k < stretch.count; ++k, ++index) {
        if (index < kept) continue;
        const int64_t cluster = volume.ClusterAtOrAfter(stretch.first + k + 1) - spc;
        for (int64_t c = cluster; c < cluster + spc; ++c) context.bitmap.UnmarkSector(c);
      }
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    BrokenPicture& picture = pictures[i];
    const Search& search_ = searches[i];
    std::optional<FilePlace> whole;
    int64_t bytesLeft = kDecodedBytesPerPicture;
    const Volume volume{context, s, spc, picture.file.place.startOffset / s, &bytesLeft};
    const GreyPicture thumb =
        search_.breaks.empty() ? GreyPicture{} : ThumbnailOf(volume, search_.kept);
    // The clusters that follow another file's first, at every break
    // supposed; then every cluster.
    for (const bool onlyAfterTaken : {true, false}) {
      for (const int64_t at : search_.breaks) {
        const FilePlace head = CutAtCluster(picture.file.place, at, s, spc);
        if (head.length <= picture.answer.showsFrom || TakenBeyond(context, head, search_.kept))
          continue;
        if ((whole = Complete(volume, head, thumb, 1, onlyAfterTaken))) break;
      }
      if (whole) break;
    }
    if (whole) {
      const SectorList taken = SectorsUnder(whole->extents, s);
      for (const SectorList::Stretch& stretch : taken.Stretches())
        for (int64_t k = 0; k < stretch.count; ++k) context.bitmap.MarkSector(stretch.first + k);
      FoundFile rebuilt = picture.file;
      rebuilt.place = std::move(*whole);
      if (WriteFoundFile(context, rebuilt, Verdict::Decoded)) {
        ++context.reassembledFiles;
        context.output->MarkReassembled(
            RescuedFilePath(context, rebuilt.place.startOffset, rebuilt.extension.c_str()));
      }
      continue;
    }
    // Its part that agrees with its thumbnail, where it carries one.
    picture.answer.troubleAt = std::min(picture.answer.troubleAt, search_.kept.length);
    if (!WritePartOf(context, picture)) context.refusals.Add("JPEG", Refusal::ValidationFailed);
  }
}

}  // namespace snapsalvage
