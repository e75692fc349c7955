#include "carvers/containers/flac.h"

#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "carvers/containers/matroska.h"
#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// The most a frame may take: 65536 samples of eight channels of 32 bits
// stored verbatim is 2 MiB.
constexpr int64_t kMaxFrame = int64_t{4} << 20;
// Frames are parsed from a window of this much on, grown while one is longer.
constexpr int64_t kFirstChunk = int64_t{64} << 10;

template <typename T, T kPolynomial>
constexpr std::array<T, 256> MsbFirstCrcTable() {
  std::array<T, 256> table{};
  constexpr int kTop = 8 * sizeof(T) - 1;
  for (uint32_t i = 0; i < 256; ++i) {
    T crc = static_cast<T>(i << (kTop - 7));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<T>((crc >> kTop) & 1 ? (crc << 1) ^ kPolynomial : crc << 1);
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc8 = MsbFirstCrcTable<uint8_t, 0x07>();
constexpr auto kCrc16 = MsbFirstCrcTable<uint16_t, 0x8005>();

uint8_t Crc8(const uint8_t* p, int64_t count) {
  uint8_t crc = 0;
  for (int64_t i = 0; i < count; ++i) crc = kCrc8[crc ^ p[i]];
  return crc;
}

uint16_t Crc16(const uint8_t* p, int64_t count) {
  uint16_t crc = 0;
  for (int64_t i = 0; i < count; ++i)
    crc = static_cast<uint16_t>(crc << 8 ^ kCrc16[(crc >> 8 ^ p[i]) & 0xFF]);
  return crc;
}

struct StreamInfo {
  int channels = 0;
  int bitsPerSample = 0;
  uint64_t totalSamples = 0;  // 0: not known
};

// The first metadata block's header must be STREAMINFO's, of its one size.
FileTypeCode RecogniseFlac(const uint8_t* s) {
  return std::memcmp(s, "fLaC", 4) == 0 && (s[4] & 0x7F) == 0 && s[5] == 0 && s[6] == 0 &&
                 s[7] == 34
             ? Flac
             : kNoType;
}

StreamInfo ReadStreamInfo(const uint8_t* b) {
  StreamInfo info;
  info.channels = ((b[12] >> 1) & 7) + 1;
  info.bitsPerSample = ((b[12] & 1) << 4 | b[13] >> 4) + 1;
  info.totalSamples = uint64_t{b[13] & 0x0Fu} << 32 | Be32(b + 14);
  return info;
}

struct FrameHeader {
  int64_t length = 0;
  uint32_t blockSize = 0;
  bool variable = false;  // numbered by sample, not by frame
  uint64_t number = 0;
  int channelAssignment = 0;
  int bitsPerSample = 0;
};

// The frame header at `p`, when its sync code, its fields and its CRC-8 hold
// and it fits the stream's channels and sample size.
std::optional<FrameHeader> ReadFrameHeader(const uint8_t* p, int64_t available,
                                           const StreamInfo& info) {
  if (available < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return std::nullopt;
  FrameHeader header;
  header.variable = p[1] & 1;
  const int blockCode = p[2] >> 4;
  const int rateCode = p[2] & 0x0F;
  header.channelAssignment = p[3] >> 4;
  const int sizeCode = (p[3] >> 1) & 7;
  if (blockCode == 0 || rateCode == 15 || header.channelAssignment > 10 || sizeCode == 3 ||
      (p[3] & 1) != 0)
    return std::nullopt;
  const int channels = header.channelAssignment < 8 ? header.channelAssignment + 1 : 2;
  constexpr int kSampleSizes[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  header.bitsPerSample = sizeCode == 0 ? info.bitsPerSample : kSampleSizes[sizeCode];
  if (channels != info.channels || header.bitsPerSample != info.bitsPerSample) return std::nullopt;
  // The number, coded as UTF-8 codes a character, up to 36 bits.
  int64_t at = 4;
  const int extra = p[at] < 0x80 ? 0 : std::countl_one(p[at]) - 1;
  if (extra < 0 || extra > 6 || p[at] == 0xFF) return std::nullopt;
  if (available < at + 1 + extra + 2 + 2 + 1) return std::nullopt;
  header.number = extra == 0 ? p[at] : p[at] & (0x3Fu >> extra);
  for (int i = 1; i <= extra; ++i) {
    if ((p[at + i] & 0xC0) != 0x80) return std::nullopt;
    header.number = header.number << 6 | (p[at + i] & 0x3F);
  }
  at += 1 + extra;
  if (blockCode == 1) {
    header.blockSize = 192;
  } else if (blockCode <= 5) {
    header.blockSize = 576u << (blockCode - 2);
  } else if (blockCode == 6) {
    header.blockSize = p[at++] + 1u;
  } else if (blockCode == 7) {
    header.blockSize = Be16(p + at) + 1u;
    at += 2;
  } else {
    header.blockSize = 256u << (blockCode - 8);
  }
  if (rateCode == 12) at += 1;
  if (rateCode == 13 || rateCode == 14) at += 2;
  if (Crc8(p, at) != p[at]) return std::nullopt;
  header.length = at + 1;
  return header;
}

// Reads a frame's bits; `exhausted` tells running out of bytes from meeting
// something a frame does not allow.
class BitReader {
 public:
  BitReader(const uint8_t* data, int64_t size, int64_t from)
      : data_(data), size_(size), bit_(from * 8) {}

  bool Read(int count, uint32_t& value) {  // count <= 32
    if (!Have(count)) return false;
    value = count == 0 ? 0 : static_cast<uint32_t>((Peek() << (bit_ & 7)) >> (64 - count));
    bit_ += count;
    return true;
  }
  bool Skip(int64_t count) {
    if (!Have(count)) return false;
    bit_ += count;
    return true;
  }
  // The zeros before the next one bit, which is passed too.
  bool ReadUnary(uint64_t& zeros) {
    zeros = 0;
    for (;;) {
      if (!Have(1)) return false;
      const uint64_t word = Peek() << (bit_ & 7);
      if (word != 0) {
        const int run = std::countl_zero(word);
        if (!Have(run + 1)) return false;
        zeros += static_cast<uint64_t>(run);
        bit_ += run + 1;
        return true;
      }
      zeros += static_cast<uint64_t>(64 - (bit_ & 7));
      bit_ += 64 - (bit_ & 7);
    }
  }
  int64_t Bytes() const { return (bit_ + 7) / 8; }  // whole bytes read
  bool exhausted = false;

 private:
  bool Have(int64_t count) {
    if (count <= size_ * 8 - bit_) return true;
    exhausted = true;
    return false;
  }
  // Eight bytes from the current one on, zeros past the end.
  uint64_t Peek() const {
    const int64_t at = bit_ >> 3;
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = word << 8 | (at + i < size_ ? data_[at + i] : 0);
    return word;
  }

  const uint8_t* data_;
  int64_t size_;
  int64_t bit_;
};

bool SkipResidual(BitReader& bits, uint32_t blockSize, uint32_t order) {
  uint32_t method = 0, partitionOrder = 0;
  if (!bits.Read(2, method) || method > 1 || !bits.Read(4, partitionOrder)) return false;
  const int parameterBits = method == 0 ? 4 : 5;
  const uint32_t escape = (1u << parameterBits) - 1;
  const uint32_t perPartition = blockSize >> partitionOrder;
  if ((blockSize & ((1u << partitionOrder) - 1)) != 0 || perPartition < order) return false;
  for (uint32_t partition = 0; partition < 1u << partitionOrder; ++partition) {
    const uint32_t samples = partition == 0 ? perPartition - order : perPartition;
    uint32_t parameter = 0;
    if (!bits.Read(parameterBits, parameter)) return false;
    if (parameter == escape) {
      uint32_t width = 0;
      if (!bits.Read(5, width) || !bits.Skip(int64_t{width} * samples)) return false;
      continue;
    }
    for (uint32_t i = 0; i < samples; ++i) {
      uint64_t quotient = 0;
      if (!bits.ReadUnary(quotient) || !bits.Skip(parameter)) return false;
    }
  }
  return true;
}

bool SkipSubframe(BitReader& bits, uint32_t blockSize, int bitsPerSample) {
  uint32_t head = 0;
  if (!bits.Read(8, head) || (head & 0x80) != 0) return false;
  const uint32_t type = (head >> 1) & 0x3F;
  if (head & 1) {
    uint64_t wasted = 0;
    if (!bits.ReadUnary(wasted) || wasted + 1 >= static_cast<uint64_t>(bitsPerSample)) return false;
    bitsPerSample -= static_cast<int>(wasted) + 1;
  }
  if (type == 0) return bits.Skip(bitsPerSample);
  if (type == 1) return bits.Skip(int64_t{bitsPerSample} * blockSize);
  uint32_t order = 0;
  if (type >= 8 && type <= 12) {
    order = type - 8;
    if (!bits.Skip(int64_t{bitsPerSample} * order)) return false;
  } else if (type >= 32) {
    order = type - 31;
    uint32_t precision = 0;
    if (!bits.Skip(int64_t{bitsPerSample} * order) || !bits.Read(4, precision) || precision == 15 ||
        !bits.Skip(5 + int64_t{precision + 1} * order))
      return false;
  } else {
    return false;
  }
  return order <= blockSize && SkipResidual(bits, blockSize, order);
}

enum class FrameEnd { Whole, NeedMore, Broken };

// The frame whose header was read at `p`: its subframes walked to the
// padding and the CRC-16 that closes it, which must hold.
FrameEnd EndOfFrame(const uint8_t* p, int64_t available, const FrameHeader& header,
                    int64_t& length) {
  BitReader bits(p, available, header.length);
  const int channels = header.channelAssignment < 8 ? header.channelAssignment + 1 : 2;
  for (int channel = 0; channel < channels; ++channel) {
    // The side channel of a stereo pair carries one bit more.
    const bool side = (header.channelAssignment == 8 && channel == 1) ||
                      (header.channelAssignment == 9 && channel == 0) ||
                      (header.channelAssignment == 10 && channel == 1);
    if (!SkipSubframe(bits, header.blockSize, header.bitsPerSample + (side ? 1 : 0)))
      return bits.exhausted ? FrameEnd::NeedMore : FrameEnd::Broken;
  }
  length = bits.Bytes() + 2;
  if (length > available) return FrameEnd::NeedMore;
  return Crc16(p, length - 2) == Be16(p + length - 2) ? FrameEnd::Whole : FrameEnd::Broken;
}

struct WalkEnd {
  int64_t length = -1;  // -1: refused for `why`
  bool cutShort = false;
  Refusal why = Refusal::StructureBroken;
};

WalkEnd WalkFrames(RunCursor& in, int64_t total, const StreamInfo& info) {
  uint64_t samples = 0;
  uint64_t frames = 0;
  // The walk reads ahead of the frame it parses, maybe past the file's end:
  // a sector that cannot be read there matters only if the file needs it.
  // Once one could not be read every load answers so, however much is held.
  bool unreadable = false;
  const auto load = [&](int64_t need) {
    if (unreadable) return WindowLoad::Failed;
    const WindowLoad load = in.Hold(need);
    unreadable = load == WindowLoad::Failed;
    return load;
  };
  const auto lastWhole = [&](WindowLoad why) {
    if (why == WindowLoad::Failed || frames == 0) return WalkEnd{-1, false, Refusal::Truncated};
    return WalkEnd{total, true};
  };
  for (;;) {
    if (info.totalSamples != 0 && samples == info.totalSamples) return {total};
    const WindowLoad headerLoad = load(16);
    const int64_t available = in.Held();
    const std::optional<FrameHeader> header = ReadFrameHeader(in.Data(), available, info);
    // A frame of another number is not the next one of this stream.
    const bool follows = header && header->number == (header->variable ? samples : frames);
    if (!follows) {
      if (info.totalSamples == 0 && frames > 0) return {total};
      return headerLoad != WindowLoad::Done && available < 16 ? lastWhole(headerLoad) : WalkEnd{};
    }
    int64_t length = 0;
    for (int64_t chunk = kFirstChunk;; chunk *= 2) {
      const WindowLoad more = load(chunk);
      const FrameEnd end = EndOfFrame(in.Data(), in.Held(), *header, length);
      if (end == FrameEnd::Whole) break;
      if (end == FrameEnd::Broken || chunk >= kMaxFrame) return {};
      if (more != WindowLoad::Done) return lastWhole(more);
    }
    samples += header->blockSize;
    ++frames;
    if (info.totalSamples != 0 && samples > info.totalSamples) return {};
    in.Advance(length);
    total += length;
    in.ReportProgress();
  }
}

// STREAMINFO's block header follows the marker.
constexpr SampleBytes kFlacStart[] = {{.at = 0, .bytes = "fLaC\x80\x00\x00\x22"sv}};
constexpr TypeCodeRole kFlacCodes[] = {
    {.code = Flac,
     .carve = CarveFlac,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kFlacStart},
};
constexpr const char* kFlacExtensions[] = {".FLAC"};

}  // namespace

constinit const FileFormat kFlacFileFormat{
    .name = "FLAC",
    .recognise = RecogniseFlac,
    .leadBytes = "f",
    .codes = kFlacCodes,
    .extensions = kFlacExtensions,
};

CarveResult CarveFlac(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  if (RecogniseFlac(in.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  const StreamInfo info = ReadStreamInfo(in.Data() + 8);
  // Metadata blocks up to the one flagged last; a picture's may be long.
  in.Advance(4);
  int64_t total = 4;
  for (bool last = false; !last;) {
    if (!in.Need(4)) return CarveResult::Refused(Refusal::Truncated);
    const uint8_t* block = in.Data();
    last = (block[0] & 0x80) != 0;
    // 127 is no block type, and STREAMINFO comes once, first.
    const int type = block[0] & 0x7F;
    if (type == 127 || (type == 0) != (total == 4))
      return CarveResult::Refused(Refusal::StructureBroken);
    const int64_t size = 4 + (int64_t{block[1]} << 16 | Be16(block + 2));
    // Read whole, a few sectors held at a time.
    if (!in.PassRead(size)) return CarveResult::Refused(Refusal::Truncated);
    total += size;
  }
  const WalkEnd end = WalkFrames(in, total, info);
  if (end.length < 0) return CarveResult::Refused(end.why);
  run.TrimRun(end.length);
  run.Commit();
  return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, end.length),
                                         .extension = ".FLAC",
                                         .cutShort = end.cutShort}));
}

}  // namespace snapsalvage
