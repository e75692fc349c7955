#include "carvers/images/bmp.h"

#include <QImageReader>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "scan/keep_file.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint32_t kMinStatedLength = 58;
constexpr uint32_t kMaxStatedLength = 104857600;  // 100 MiB
// The toolkit refuses pictures above 128 MiB of pixels by default, yet a
// 100 MiB bitmap of 16 or 24 bits per pixel unpacks to up to 200 MiB.
constexpr int kDecodeLimitMiB = 256;

// The verdict below is the one the toolkit's bitmap reader gives for the same
// bytes held in memory, rule for rule: where it reads, what it refuses, and
// what it forgives (rows that end early, runs that stop short). A bitmap is
// proven by walking it the way the reader would, holding one window of the
// file and never the picture.

constexpr int64_t kFileHeaderSize = 14;
constexpr int kCoreHeader = 12;  // the OS/2 1.x header of 16-bit dimensions
constexpr int kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3;

// The toolkit's own limit on the pictures its readers allocate, raised once
// for bitmaps. Other pictures the program reads through the toolkit later
// see the raised limit too, as they always have.
int DecodeLimitMiB() {
  // Raised once, before any decode: decodes may run on several threads.
  static const bool raised = [] {
    const int limit = QImageReader::allocationLimit();
    if (limit != 0 && limit < kDecodeLimitMiB) QImageReader::setAllocationLimit(kDecodeLimitMiB);
    return true;
  }();
  (void)raised;
  return QImageReader::allocationLimit();
}

// Whether the reader could allocate a w x h picture of `depth` bits a pixel.
// Under a limit every picture counts at 32 bits a pixel; with the limit off
// only the toolkit's bound on a row's bit count remains.
bool FitsAllocation(int64_t width, int64_t height, int depth, int limitMiB) {
  constexpr int64_t kMaxRowBits = std::numeric_limits<int>::max() - 31;
  if (limitMiB == 0) return width <= kMaxRowBits / depth;
  if (width > kMaxRowBits / 32) return false;
  return height * width * 4 <= int64_t{limitMiB} << 20;
}

// The file read front to back through a bounded window, positioned as the
// reader's in-memory device is: a seek past the end or before the start fails
// and leaves the position where it was. Every byte the reader would consume
// is read from the file, so a source that cannot be read fails the check.
class ByteCursor {
 public:
  explicit ByteCursor(FileBytes& file)
      : file_(file), size_(std::max<int64_t>(file.Size(), 0)), window_(kWindowSize) {}

  int64_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= size_; }
  bool Failed() const { return failed_ || file_.Failed(); }

  bool Seek(int64_t to) {
    if (to < 0 || to > size_) return false;
    pos_ = to;
    return true;
  }

  bool Get(uint8_t& byte) {
    if (!Cover()) return false;
    byte = window_[static_cast<size_t>(pos_ - windowAt_)];
    ++pos_;
    return true;
  }

  // Consumes up to `count` bytes, copied to `out` unless it is null; fewer
  // only at the end of the file.
  int64_t Read(uint8_t* out, int64_t count) {
    int64_t done = 0;
    while (done < count && Cover()) {
      const int64_t take = std::min(count - done, windowAt_ + windowLength_ - pos_);
      if (out != nullptr)
        std::memcpy(out + done, window_.data() + (pos_ - windowAt_), static_cast<size_t>(take));
      done += take;
      pos_ += take;
    }
    return done;
  }
  int64_t Skip(int64_t count) { return Read(nullptr, count); }

 private:
  static constexpr int64_t kWindowSize = 64 * 1024;

  // Makes the window hold the byte at the position; false at the end or
  // where the source gave nothing.
  bool Cover() {
    if (pos_ >= windowAt_ && pos_ < windowAt_ + windowLength_) return true;
    if (pos_ >= size_ || failed_) return false;
    const int64_t wanted = std::min(kWindowSize, size_ - pos_);
    const int64_t got = file_.ReadAt(pos_, window_.data(), wanted);
    windowAt_ = pos_;
    windowLength_ = std::clamp<int64_t>(got, 0, wanted);
    if (windowLength_ < wanted) failed_ = true;
    return windowLength_ > 0;
  }

  FileBytes& file_;
  const int64_t size_;
  std::vector<uint8_t> window_;
  int64_t windowAt_ = 0;
  int64_t windowLength_ = 0;
  int64_t pos_ = 0;
  bool failed_ = false;
};

// Walks run-length coded pixels as the reader unpacks them into an 8-bit
// picture. Its guard against overlong runs measures every row against the
// end of the first one unpacked, so a run may spill into the next row; only
// that guard, never the row, shortens a run. Data that ends early leaves rows
// unfilled, except a literal run of 8-bit pixels cut short, which fails.
bool WalkRunLengths(ByteCursor& in, int64_t width, int64_t height, bool fourBit) {
  const int64_t rowBytes = (width + 3) & ~int64_t{3};
  int64_t x = 0, y = 0;
  int64_t at = (height - 1) * rowBytes;
  const int64_t end = at + width;
  uint8_t b = 0;
  // A byte missing at the end ends the walk: every read after it comes up
  // empty too, the first being the next code.
  while (y < height) {
    if (!in.Get(b)) break;
    if (b != 0) {  // a run of one value
      const int64_t count = std::min<int64_t>(b, end - at);
      in.Skip(1);
      x += count;
      at += count;
      continue;
    }
    if (!in.Get(b) || b == 1) break;  // end of picture
    if (b == 0) {                     // end of row
      x = 0;
      ++y;
      at = (height - y - 1) * rowBytes;
    } else if (b == 2) {  // move right and down
      uint8_t dx = 0, dy = 0;
      if (!in.Get(dx) || !in.Get(dy)) break;
      x = std::min(x + dx, width - 1);
      y = std::min(y + dy, height - 1);
      at = (height - y - 1) * rowBytes + x;
    } else {  // literal pixels, padded to an even count of bytes
      const int64_t count = std::min<int64_t>(b, end - at);
      if (fourBit) {
        in.Skip(count / 2 + (count & 1));
        if ((((count & 3) + 1) & 2) == 2) in.Skip(1);
      } else {
        if (in.Skip(count) != count) return false;
        if (count & 1) in.Skip(1);
      }
      x += count;
      at += count;
    }
  }
  return true;
}

// A little-endian signed field of the headers.
int32_t S32(const uint8_t* p) {
  return static_cast<int32_t>(Le32(p));
}
int16_t S16(const uint8_t* p) {
  return static_cast<int16_t>(Le16(p));
}

FileTypeCode RecogniseBmp(const uint8_t* s) {
  if (s[0] != 'B' || s[1] != 'M') return kNoType;
  // The reserved words are zero in every bitmap: "BM" before anything else
  // is text, and no later test should read it as another format.
  return Le32(s + 6) == 0 ? Bmp : kNotAFile;
}

// Its reserved fields zero.
constexpr SampleBytes kBmpStart[] = {{.at = 0, .bytes = "BM"},
                                     {.at = 6, .bytes = "\x00\x00\x00\x00"sv}};
constexpr TypeCodeRole kBmpCodes[] = {
    {.code = Bmp, .carve = CarveBmp, .pass = CarvePass::First, .sample = kBmpStart},
};
constexpr const char* kBmpExtensions[] = {".BMP"};

}  // namespace

bool BmpDecodes(FileBytes& file) {
  if (file.Size() <= 0 || file.Size() > kMaxStatedLength) return false;
  const int limitMiB = DecodeLimitMiB();
  ByteCursor in(file);
  // The file header and the longest information header the reader knows.
  uint8_t head[kFileHeaderSize + 124] = {};
  const int64_t have = in.Read(head, sizeof head);
  if (in.Failed() || have < kFileHeaderSize + 4 || head[0] != 'B' || head[1] != 'M') return false;
  const int64_t pixelsAt = S32(head + 10);
  const uint8_t* info = head + kFileHeaderSize;
  const int32_t infoSize = S32(info);

  // Sizes it does not know are read as the 12-byte header. Of the OS/2 2.x
  // header it reads only the part shared with the Windows one.
  int32_t width, height, compression = kRgb, coloursUsed = 0;
  int16_t planes, bitCount;
  int64_t infoRead = kCoreHeader;
  if (infoSize == 40 || infoSize == 64 || infoSize == 108 || infoSize == 124) {
    infoRead = infoSize == 64 ? 40 : infoSize;
    if (have < kFileHeaderSize + infoRead) return false;
    width = S32(info + 4);
    height = S32(info + 8);
    planes = S16(info + 12);
    bitCount = S16(info + 14);
    compression = S32(info + 16);
    coloursUsed = S32(info + 32);
  } else {
    if (have < kFileHeaderSize + infoRead) return false;
    width = S16(info + 4);
    height = S16(info + 6);
    planes = S16(info + 8);
    bitCount = S16(info + 10);
  }
  const int bits = bitCount;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  if (planes != 1) return false;
  if (!(compression == kRgb || (bits == 4 && compression == kRle4) ||
        (bits == 8 && compression == kRle8) ||
        ((bits == 16 || bits == 32) && compression == kBitFields)))
    return false;
  if (height == std::numeric_limits<int32_t>::min() || width <= 0 || height == 0) return false;
  const int64_t rows = height < 0 ? -int64_t{height} : height;
  if (uint64_t(width) * uint64_t(rows) > uint64_t{16384} * 16384) return false;

  // Nothing after the headers is no picture at all.
  in.Seek(kFileHeaderSize + infoRead);
  if (in.AtEnd()) return false;
  // Colour table or masks follow the header as its size field places it.
  in.Seek(kFileHeaderSize + int64_t{infoSize});
  const bool bitFields = compression == kBitFields;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  if (bitFields) {
    if (infoRead >= 108) {
      for (int i = 0; i < 4; ++i) masks[i] = Le32(info + 40 + 4 * i);
    } else {
      uint8_t stored[12];
      if (in.Read(stored, sizeof stored) != sizeof stored) return false;
      for (int i = 0; i < 3; ++i) masks[i] = Le32(stored + 4 * i);
    }
  }

  const int depth = bits == 1 ? 1 : bits <= 8 ? 8 : 32;
  int64_t colours = 0;
  if (depth != 32) {
    colours = coloursUsed != 0 ? coloursUsed : int64_t{1} << bits;
    if (colours < 1 || colours > 256) return false;
  }
  if (!FitsAllocation(width, rows, depth, limitMiB)) return false;
  if (colours > 0) {
    // The table must end before the file does.
    const int64_t tableBytes = colours * (infoSize == kCoreHeader ? 3 : 4);
    if (in.Skip(tableBytes) != tableBytes || in.AtEnd()) return false;
  } else if (bitFields) {
    // A full mask leaves no room for the scale the reader divides by.
    for (const uint32_t mask : masks)
      if (mask == 0xFFFFFFFFu) return false;
  }

  // An offset before the current position is ignored: the pixels follow on.
  if (pixelsAt >= 0 && pixelsAt > in.Pos()) in.Seek(pixelsAt);
  if (compression == kRle8 || compression == kRle4) {
    if (!WalkRunLengths(in, width, rows, compression == kRle4)) return false;
  } else {
    // Rows missing at the end leave the picture short, never refused.
    const int64_t rowBytes = bits == 4 ? (width + 7) / 8 * 4 : (width * bits + 31) / 32 * 4;
    in.Skip(rowBytes * rows);
  }
  return !in.Failed();
}

constinit const FileFormat kBmpFileFormat{
    .name = "BMP",
    .recognise = RecogniseBmp,
    .leadBytes = "B",
    .codes = kBmpCodes,
    .extensions = kBmpExtensions,
    .typeBit = kTypeBmp,
};

CarveResult CarveBmp(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const uint8_t* header = run.FirstBytes();
  if (RecogniseBmp(header) != Bmp) return CarveResult::Refused(Refusal::Signature);
  const uint32_t stated = Le32(header + 2);
  const bool chosen = (context.settings.typeMask & kTypeBmp) != 0;
  // Running out of the range ends the picture short; the decoder judges it.
  int64_t length = context.bytesPerSector;
  if (stated >= kMinStatedLength && stated <= kMaxStatedLength)
    length = run.TakeStatedLength(
        stated, chosen ? SectorRun::StatedBytes::Checked : SectorRun::StatedBytes::Unread);
  else
    length = std::min<int64_t>(stated, length);
  if (length < 0) return CarveResult::Refused(Refusal::Truncated);
  run.Commit();
  if (!chosen) return CarveResult::Accepted(length);
  // The decode and the write read the picture again from the source, row
  // by row: a bitmap of any size costs a row, not its bytes.
  // Cut by the end of the range, the reader draws the rows that are there
  // and leaves the rest blank, so its pass proves the headers only: the file
  // is kept as far as it goes and said to be cut, never decoded.
  const bool cut = stated >= kMinStatedLength && stated <= kMaxStatedLength && length < stated;
  return KeepFile(context, {.place = PlaceOf(run, length),
                            .extension = ".BMP",
                            .cutShort = cut,
                            .proof = Proof::Check,
                            .check = BmpDecodes});
}

}  // namespace snapsalvage
