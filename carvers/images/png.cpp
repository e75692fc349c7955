#include "carvers/images/png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "scan/check_budget.h"
#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"
#include "validator/picture_bounds.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxChunkRemaining = 1000000;  // data and check value
constexpr int64_t kMaxFileLength = 104857600;    // 100 MiB
// Garbage headers may claim any size: the decoder keeps one row at a time,
// and rows of at most a million pixels.
constexpr png_uint_32 kMaxPictureSide = 1000000;
constexpr png_alloc_size_t kMaxChunkAllocation = 8000000;

constexpr char kAcceptedChunks[][5] = {"IHDR", "sRGB", "gAMA", "cHRM", "PLTE", "IDAT", "IEND"};

struct SliceInput {
  FileBytes* file;
  int64_t position;
  // Where the decoder first warned of corrupt data, or -1.
  int64_t troubleAt = -1;
};

void ReadSlice(png_structp png, png_bytep out, size_t count) {
  auto* input = static_cast<SliceInput*>(png_get_io_ptr(png));
  const int64_t wanted = static_cast<int64_t>(count);
  if (input->file->ReadAt(input->position, out, wanted) != wanted) png_error(png, "truncated");
  input->position += wanted;
}

[[noreturn]] void OnError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
// The warnings that say data is corrupt: a check value that failed (on an
// ancillary chunk: a critical one is an error), image data the rows did not
// use up or that ran out. The others (an odd colour profile) say nothing of
// the pixels.
void OnWarning(png_structp png, png_const_charp message) {
  auto* input = static_cast<SliceInput*>(png_get_io_ptr(png));
  const std::string_view text = message;
  const bool corrupt = text.find("CRC") != text.npos || text.find("compressed data") != text.npos ||
                       text.find("image data") != text.npos;
  if (corrupt && input != nullptr && input->troubleAt < 0) input->troubleAt = input->position;
}

bool IsAcceptedChunk(const uint8_t* type, RuleSet rules) {
  // Almost every PNG carries an ancillary chunk (pHYs, tEXt, iCCP…) and an
  // animated one its own: the extended rules take any chunk whose type is
  // four letters, and prove each by its check value instead.
  if (rules == RuleSet::Extended)
    return std::all_of(type, type + 4, [](uint8_t c) { return std::isalpha(c) != 0 && c < 0x80; });
  return std::any_of(std::begin(kAcceptedChunks), std::end(kAcceptedChunks),
                     [type](const char* name) { return std::memcmp(type, name, 4) == 0; });
}

// The most a read pass holds at once: a chunk of any size is walked in
// little memory.
constexpr int64_t kReadPiece = 1048576;

// How far a read pass went.
enum class Reached { Whole, RangeEnd, Unreadable };

// Moves on to file offset `to`, reading every sector on the way, and sums
// the bytes it passes into `crc` when given one. Cut short, it stands past
// the last byte it could hold.
Reached ReadTo(RunCursor& in, int64_t to, uLong* crc) {
  while (in.Offset() < to) {
    const int64_t want = std::min(to - in.Offset(), kReadPiece);
    const bool held = in.Need(want);
    const int64_t step = std::min(want, in.Held());
    if (crc != nullptr) *crc = crc32(*crc, in.Data(), static_cast<uInt>(step));
    in.Advance(step);
    if (!held) return in.RangeEnded() ? Reached::RangeEnd : Reached::Unreadable;
  }
  return Reached::Whole;
}

// Length of the file whose chain reaches IEND, or -1 (`why` says why).
// Chunk bodies of a picture that is not wanted are taken without reading,
// all but their last sector and a bit, counted from the body's start.
int64_t WalkChunks(RunCursor& in, bool chosen, Refusal& why) {
  const int64_t sectorSize = in.Run().Context().bytesPerSector;
  const RuleSet rules = in.Run().Context().settings.rules;
  // Check values need every byte: the extended walk reads what it takes.
  if (rules == RuleSet::Extended) chosen = true;
  const bool checked = rules == RuleSet::Extended;
  const int64_t maxChunk = rules == RuleSet::Extended ? kMaxFileLength : kMaxChunkRemaining;
  in.Advance(8);
  // Body bytes taken without reading. The length returned leaves them out:
  // a picture that is not wanted comes out short by them (the size limit
  // counts them all).
  int64_t unread = 0;
  for (;;) {
    if (!in.Need(8)) return why = Refusal::Truncated, -1;
    const uint8_t* header = in.Data();
    const bool end = std::memcmp(header + 4, "IEND", 4) == 0;
    if (!IsAcceptedChunk(header + 4, rules)) return why = Refusal::StructureBroken, -1;
    // In 64 bits: a length near 2^32 must not wrap into a short chunk.
    const int64_t remaining = int64_t{Be32(header)} + 4;
    // The check value covers the type and the data, summed as they pass.
    uLong crc = crc32(crc32(0L, Z_NULL, 0), header + 4, 4);
    in.Advance(8);
    if (remaining > maxChunk) return why = Refusal::TooLarge, -1;
    const int64_t chunkEnd = in.Offset() + remaining;
    if (!chosen && remaining >= 2 * sectorSize) {
      const int64_t skip = (remaining / sectorSize - 1) * sectorSize;
      if (!in.PassUnread(std::min(in.Held(), remaining) + skip))
        return why = Refusal::Truncated, -1;
      unread += skip;
    }
    if (chunkEnd > kMaxFileLength) return why = Refusal::TooLarge, -1;
    Reached reached = ReadTo(in, chunkEnd - 4, checked ? &crc : nullptr);
    if (reached == Reached::Whole && !in.Need(chunkEnd - in.Offset()))
      reached = in.RangeEnded() ? Reached::RangeEnd : Reached::Unreadable;
    if (reached == Reached::Unreadable) return why = Refusal::Truncated, -1;
    if (reached == Reached::Whole) {
      if (checked && static_cast<uint32_t>(crc) != Be32(in.Data()))
        return why = Refusal::StructureBroken, -1;
      in.Advance(chunkEnd - in.Offset());
    } else {
      // A chunk the range cut short is left to the decoder, as ever; no
      // header can follow it.
      in.Advance(in.Held());
      if (!end) return why = Refusal::Truncated, -1;
    }
    if (end) return in.Offset() - unread;
  }
}

FileTypeCode RecognisePng(const uint8_t* sector) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G'};
  return std::memcmp(sector, kSignature, 4) == 0 ? Png : kNoType;
}

constexpr SampleBytes kPngStart[] = {{.at = 0, .bytes = "\x89PNG"}};
constexpr TypeCodeRole kPngCodes[] = {
    {.code = Png, .carve = CarvePng, .pass = CarvePass::First, .sample = kPngStart},
};
constexpr const char* kPngExtensions[] = {".PNG"};

}  // namespace

constinit const FileFormat kPngFileFormat{
    .name = "PNG",
    .recognise = RecognisePng,
    .leadBytes = "\x89",
    .codes = kPngCodes,
    .extensions = kPngExtensions,
    .typeBit = kTypePng,
};

bool DecodePng(std::span<const uint8_t> bytes) {
  MemoryFileBytes file(bytes);
  return DecodePng(file);
}

bool DecodePng(FileBytes& file, int32_t checkSeconds) {
  return JudgePng(file, checkSeconds).kind != CheckAnswer::Kind::Refused;
}

CheckAnswer JudgePng(FileBytes& file, int32_t checkSeconds) {
  const CheckBudget budget(checkSeconds);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  SliceInput input{&file, 0};
  // Where the image data begins: a part cut before it shows nothing.
  volatile int64_t dataStart = 0;
  // Only libpng's own allocations live across the jump back: no C++ object
  // with a destructor is alive between here and a png_error.
  png_bytep volatile row = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_malloc_max(png, kMaxChunkAllocation);
  png_set_read_fn(png, &input, ReadSlice);
  png_read_info(png, info);
  dataStart = input.position;
  // A header may state any size over a few bytes of data packed tight: the
  // rows would be drawn for minutes to prove nothing.
  if (!HoldsStatedPicture(png_get_image_width(png, info), png_get_image_height(png, info),
                          file.Size()))
    png_error(png, "more pixels than the file can hold");
  // Drawn as 8-bit RGB, the way the picture would be shown.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  const png_uint_32 height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, row, nullptr);
      if (budget.Spent(input.position)) png_error(png, "out of time");
    }
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
  if (input.troubleAt < 0) return CheckAnswer::Kind::Sound;
  return {CheckAnswer::Kind::Damaged, input.troubleAt, dataStart};
}

CarveResult CarvePng(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  if (RecognisePng(in.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  const bool chosen = (context.settings.typeMask & kTypePng) != 0;
  // The size IHDR states, which the first chunk always is.
  const uint8_t* const header = in.Data();
  const bool sized = std::memcmp(header + 12, "IHDR", 4) == 0;
  const uint32_t width = Be32(header + 16), height = Be32(header + 20);
  Refusal why = Refusal::None;
  const int64_t length = WalkChunks(in, chosen, why);
  if (length < 0) return CarveResult::Refused(why);
  // A header may state any size over a few bytes of data packed tight: the
  // rows would be drawn for minutes to prove nothing.
  if (sized && !HoldsStatedPicture(width, height, length))
    return CarveResult::Refused(Refusal::TooLarge);
  run.Commit();
  if (!chosen) return CarveResult::Accepted(length);
  // A chain that reaches IEND keeps its sectors whether or not it decodes.
  // The decode and the write read the picture again from the source, slice
  // by slice: a picture of any size costs the decoder's rows, not its bytes.
  const auto decodes = [seconds = context.checkSeconds](FileBytes& bytes) {
    return JudgePng(bytes, seconds);
  };
  return KeepFile(context, {.place = PlaceOf(run, length),
                            .extension = ".PNG",
                            .proof = Proof::Check,
                            .check = decodes});
}

}  // namespace snapsalvage
