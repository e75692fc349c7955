#include "carvers/containers/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "scan/keep_file.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kReservedFlags = 0xE0;
// A file name or comment runs to a zero byte; one longer than this is not a
// header but damage, and would keep the walk reading.
constexpr int64_t kMaxHeaderText = 65536;
constexpr int64_t kTrailer = 8;  // CRC-32, then the length mod 2^32
constexpr size_t kInflateSlice = 65536;

bool IsMemberStart(const uint8_t* s) {
  return s[0] == 0x1F && s[1] == 0x8B && s[2] == 8 && (s[3] & kReservedFlags) == 0;
}

FileTypeCode RecogniseGzip(const uint8_t* sector) {
  return IsMemberStart(sector) ? Gzip : kNoType;
}

// Where the text field from `at` on ends, past its zero byte; -1 when the
// run ends first, -2 when it runs too long.
int64_t TextEnd(RunCursor& in, int64_t at) {
  for (int64_t i = at; i < at + kMaxHeaderText; ++i) {
    if (!in.Need(i + 1)) return -1;
    if (in.Data()[i] == 0) return i + 1;
  }
  return -2;
}

// Moves past a member's header; false with the reason when it breaks.
bool PassHeader(RunCursor& in, Refusal& why) {
  why = Refusal::Truncated;
  if (!in.Need(10)) return false;
  const uint8_t flags = in.Data()[3];
  int64_t end = 10;
  if (flags & kFlagExtra) {
    if (!in.Need(end + 2)) return false;
    end += 2 + Le16(in.Data() + end);
  }
  for (const uint8_t text : {kFlagName, kFlagComment}) {
    if (!(flags & text)) continue;
    end = TextEnd(in, end);
    if (end == -2) why = Refusal::StructureBroken;
    if (end < 0) return false;
  }
  if (flags & kFlagHeaderCrc) {
    if (!in.Need(end + 2)) return false;
    // The low 16 bits of the CRC-32 of the header before it.
    const uLong crc = crc32(0, in.Data(), static_cast<uInt>(end));
    if (Le16(in.Data() + end) != (crc & 0xFFFF)) return why = Refusal::StructureBroken, false;
    end += 2;
  }
  if (!in.Need(end)) return false;
  in.Advance(end);
  return true;
}

Refusal WhyNot(Inflated::End end) {
  switch (end) {
    case Inflated::End::Complete:
      return Refusal::None;
    case Inflated::End::Truncated:
      return Refusal::Truncated;
    case Inflated::End::Unended:
    case Inflated::End::TooLarge:
      return Refusal::TooLarge;
    case Inflated::End::OutOfTime:
      return Refusal::DecoderFailed;
    case Inflated::End::Corrupt:
      break;
  }
  return Refusal::StructureBroken;
}

bool BeginsWithTarHeader(std::span<const uint8_t> head, uint64_t inflated) {
  return inflated >= 262 && std::memcmp(head.data() + 257, "ustar", 5) == 0;
}

constexpr SampleBytes kGzipStart[] = {{.at = 0, .bytes = "\x1F\x8B\x08\x00"sv}};
constexpr TypeCodeRole kGzipCodes[] = {
    {.code = Gzip,
     .carve = CarveGzip,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .before = kNoType,
     .sample = kGzipStart},
};
constexpr const char* kGzipExtensions[] = {".GZ", ".TGZ"};

}  // namespace

constinit const FileFormat kGzipFileFormat{
    .name = "gzip",
    .recognise = RecogniseGzip,
    .leadBytes = "\x1F",
    .codes = kGzipCodes,
    .extensions = kGzipExtensions,
};

Inflated InflateStream(RunCursor& in, int64_t maxRead, InflateGuard& guard,
                       std::span<uint8_t> head) {
  Inflated result;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return result;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&z, inflateEnd);
  const auto slice = std::make_unique<uint8_t[]>(kInflateSlice);
  uLong crc = crc32(0, nullptr, 0);
  const auto ended = [&](Inflated::End end) {
    guard.Inflated(result.size);
    result.end = end;
    return result;
  };
  for (;;) {
    if (result.read >= maxRead) return ended(Inflated::End::Unended);
    if (in.Held() == 0 && !in.Need(1)) return ended(Inflated::End::Truncated);
    const int64_t given = std::min<int64_t>(in.Held(), maxRead - result.read);
    // The file's bytes read once this slice is taken: what the guard
    // measures the inflated bytes and the time against.
    const int64_t read = in.Offset() + given;
    z.next_in = const_cast<Bytef*>(in.Data());
    z.avail_in = static_cast<uInt>(given);
    int status = Z_OK;
    do {
      z.next_out = slice.get();
      z.avail_out = static_cast<uInt>(kInflateSlice);
      status = inflate(&z, Z_NO_FLUSH);
      const size_t produced = kInflateSlice - z.avail_out;
      if (result.size < head.size()) {
        const size_t copied = std::min<size_t>(produced, head.size() - result.size);
        std::memcpy(head.data() + result.size, slice.get(), copied);
      }
      crc = crc32(crc, slice.get(), static_cast<uInt>(produced));
      result.size += produced;
      if (!guard.Allows(result.size, read)) return ended(Inflated::End::TooLarge);
      if (guard.OutOfTime(read)) return ended(Inflated::End::OutOfTime);
    } while (status == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    const int64_t consumed = given - z.avail_in;
    in.Advance(consumed);
    result.read += consumed;
    result.crc = static_cast<uint32_t>(crc);
    if (status == Z_STREAM_END) return ended(Inflated::End::Complete);
    if (status != Z_OK && status != Z_BUF_ERROR) return ended(Inflated::End::Corrupt);
  }
}

CarveResult CarveGzip(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  if (RecogniseGzip(run.FirstBytes()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  RunCursor in(run);
  std::array<uint8_t, 512> head{};
  uint64_t firstInflated = 0;
  InflateGuard guard(context.checkSeconds);
  int64_t length = 0;
  // Members written one after another (pigz, bgzip, `cat a.gz b.gz`) make
  // one file, as gzip itself reads them.
  for (bool first = true;; first = false) {
    Refusal why = Refusal::None;
    if (!PassHeader(in, why)) return CarveResult::Refused(why);
    // Past what the guard allows the member is given up, not kept for its
    // structure: only inflating it finds where it ends.
    const Inflated member = InflateStream(in, kMaxStreamedLength - in.Offset(), guard,
                                          first ? std::span<uint8_t>(head) : std::span<uint8_t>());
    if (member.end != Inflated::End::Complete) return RefusedCheck(context, WhyNot(member.end));
    if (!in.Need(kTrailer)) return CarveResult::Refused(Refusal::Truncated);
    if (Le32(in.Data()) != member.crc || Le32(in.Data() + 4) != static_cast<uint32_t>(member.size))
      return CarveResult::Refused(Refusal::ValidationFailed);
    in.Advance(kTrailer);
    length = in.Offset();
    if (first) firstInflated = member.size;
    // Past the last member lie the slack of its sector and other files: the
    // look ahead may take a sector, which the trim gives back.
    if (!in.Need(10) || !IsMemberStart(in.Data())) break;
  }
  run.TrimRun(length);
  run.Commit();
  const char* extension = BeginsWithTarHeader(head, firstInflated) ? ".TGZ" : ".GZ";
  return KeepFile(
      context,
      {.place = PlaceOf(run, length), .extension = extension, .proof = Proof::WalkDecoded});
}

}  // namespace snapsalvage
