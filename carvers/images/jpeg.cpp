#include "carvers/images/jpeg.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "carvers/images/exif.h"
#include "scan/check_budget.h"
#include "scan/keep_file.h"
#include "scan/run_bytes.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int32_t kEndSearchLimit = 20971520;  // a JPEG ends within 20 MiB
// 100-megapixel cameras write JPEGs beyond it: the extended rules search on.
constexpr int32_t kExtendedEndSearchLimit = 268435456;  // 256 MiB
constexpr int32_t kKnownThumbnailPixels[] = {6912, 7500, 8100, 10816, 19200, 25600};
// Garbage headers may claim pictures of gigapixels. A picture read in
// several scans (progressive) keeps every coefficient in memory: beyond this
// it is refused as too large, judged from its header, so that the verdict is
// the same at every decoding scale.
constexpr int64_t kCoefficientLimit = 512LL * 1024 * 1024;
// Everything else the decoder allocates, at full size too, fits in this much
// more; the decoder gives up cleanly beyond it instead of exhausting memory.
constexpr long kDecoderMemoryLimit = static_cast<long>(kCoefficientLimit) + 64L * 1024 * 1024;

struct DecoderError {
  jpeg_error_mgr manager;
  jmp_buf fatal;
  bool dataEnded = false;
  bool outOfTime = false;
  // The file offset where the decoder first found the data corrupt, or -1.
  int64_t troubleAt = -1;
  bool decodingRows = false;  // past the headers, into the coded data
};

// Told between passes and rows: a progressive picture whose scans go on
// past the check's time (thousands of them in a few KiB, each over every
// block) is stopped there.
struct DecoderProgress {
  jpeg_progress_mgr manager;
  CheckBudget budget;
  int64_t fileSize;
};

void OnProgress(j_common_ptr info) {
  const auto* progress = reinterpret_cast<DecoderProgress*>(info->progress);
  if (!progress->budget.Spent(progress->fileSize)) return;
  reinterpret_cast<DecoderError*>(info->err)->outOfTime = true;
  ERREXIT(info, JERR_OUT_OF_MEMORY);
}

[[noreturn]] void OnFatalError(j_common_ptr info) {
  longjmp(reinterpret_cast<DecoderError*>(info->err)->fatal, 1);
}

// The warnings that say the entropy-coded data is not the picture's: codes
// that decode to nothing, bytes where a marker belongs, a scan or the file
// that ends before the last row of blocks. The decoder goes on past each,
// drawing noise or grey; the others (an unknown JFIF revision, an odd ICC
// marker) say nothing of the pixels.
bool SaysDataCorrupt(const jpeg_error_mgr& manager) {
  const int code = manager.msg_code;
  if (code == JWRN_JPEG_EOF) return true;
  if (code == JWRN_BOGUS_ICC || code < 0 || code > manager.last_jpeg_message) return false;
  // The library's own words for the rest, arithmetic coding's among them
  // (whose code this build's headers may not name).
  constexpr char kCorrupt[] = "Corrupt JPEG data";
  return std::strncmp(manager.jpeg_message_table[code], kCorrupt, sizeof kCorrupt - 1) == 0;
}

// Where the decoder stands in its input (defined with the input below).
int64_t InputPosition(j_decompress_ptr info);
int64_t InputSize(j_decompress_ptr info);

void OnMessage(j_common_ptr info, int level) {
  if (level != -1) return;
  auto* error = reinterpret_cast<DecoderError*>(info->err);
  const int code = error->manager.msg_code;
  // Once the data has run out the decoder only pads the remaining rows, so
  // there is nothing left to prove.
  if (code == JWRN_JPEG_EOF) error->dataEnded = true;
  if (error->troubleAt >= 0 || !SaysDataCorrupt(error->manager) || info->is_decompressor == FALSE)
    return;
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  // Found where the decoder reads, a little past the first bad byte; bytes
  // skipped to reach a marker were bad from their first.
  int64_t at = code == JWRN_JPEG_EOF ? InputSize(decompress) : InputPosition(decompress);
  if (code == JWRN_EXTRANEOUS_DATA) at -= error->manager.msg_parm.i[0];
  error->troubleAt = std::clamp<int64_t>(at, 0, InputSize(decompress));
}

// Bytes of the whole-picture coefficient buffer, as the decoder sizes it.
int64_t CoefficientBytes(const jpeg_decompress_struct& info) {
  int64_t total = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const auto roundUp = [](int64_t value, int64_t step) {
      return step > 0 ? (value + step - 1) / step * step : value;
    };
    total += roundUp(component.width_in_blocks, component.h_samp_factor) *
             roundUp(component.height_in_blocks, component.v_samp_factor) *
             static_cast<int64_t>(sizeof(JBLOCK));
  }
  return total;
}

}  // namespace

namespace {

// How far the decoder goes: the header alone, or every scan at a scale.
enum class JpegDepth { Header, Full, Eighth };

// The decoder's input, read from the file slice by slice. It behaves as the
// library's memory source does over the whole file: past the end, each
// request gets a fake end-of-image marker and a warning, and a skip past the
// end goes through those requests, so a picture gets the same verdict
// whether it lies in memory or on the source.
struct SliceSource {
  jpeg_source_mgr manager;
  FileBytes* file;
  int64_t next;  // file offset of the byte after the slice
  std::array<JOCTET, 65536> slice;
};

int64_t InputPosition(j_decompress_ptr info) {
  const auto* source = reinterpret_cast<const SliceSource*>(info->src);
  return source->next - static_cast<int64_t>(source->manager.bytes_in_buffer);
}

int64_t InputSize(j_decompress_ptr info) {
  return reinterpret_cast<const SliceSource*>(info->src)->file->Size();
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillSlice(j_decompress_ptr info) {
  static const JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};
  auto* source = reinterpret_cast<SliceSource*>(info->src);
  const int64_t got = source->file->ReadAt(source->next, source->slice.data(),
                                           static_cast<int64_t>(source->slice.size()));
  // A sector that no longer reads ends the data here: the verdict is then
  // withheld by the caller, whatever the decoder made of the rest.
  if (got <= 0) {
    WARNMS(info, JWRN_JPEG_EOF);
    source->manager.next_input_byte = kFakeEnd;
    source->manager.bytes_in_buffer = 2;
    return TRUE;
  }
  source->manager.next_input_byte = source->slice.data();
  source->manager.bytes_in_buffer = static_cast<size_t>(got);
  source->next += got;
  return TRUE;
}

void SkipSlice(j_decompress_ptr info, long count) {
  auto* source = reinterpret_cast<SliceSource*>(info->src);
  if (count <= 0) return;
  jpeg_source_mgr& manager = source->manager;
  // Within the file the bytes need not be read at all.
  const int64_t inFile =
      static_cast<int64_t>(manager.bytes_in_buffer) + source->file->Size() - source->next;
  if (count > static_cast<long>(manager.bytes_in_buffer) && count <= inFile &&
      manager.next_input_byte != nullptr && source->next <= source->file->Size()) {
    source->next += count - static_cast<long>(manager.bytes_in_buffer);
    manager.bytes_in_buffer = 0;
    return;
  }
  while (count > static_cast<long>(manager.bytes_in_buffer)) {
    count -= static_cast<long>(manager.bytes_in_buffer);
    (void)FillSlice(info);
  }
  manager.next_input_byte += count;
  manager.bytes_in_buffer -= static_cast<size_t>(count);
}

// What a decode is asked for besides its verdict.
struct DecodeAsk {
  int32_t checkSeconds = 10;
  int64_t* troubleAt = nullptr;  // for Damaged: where the data first turned corrupt
  GreyPicture* grey = nullptr;   // the rows, in grey, as they are given
  // A fatal error in the coded data is where the data broke (another file's
  // bytes read as the picture's), not a refusal.
  bool fatalIsTrouble = false;
};

// Decoded, or Damaged with where the data first turned corrupt.
JpegDecodeResult Outcome(const DecoderError& error, const DecodeAsk& ask) {
  if (error.troubleAt < 0) return JpegDecodeResult::Decoded;
  if (ask.troubleAt != nullptr) *ask.troubleAt = error.troubleAt;
  return JpegDecodeResult::Damaged;
}

JpegDecodeResult RunDecoder(FileBytes& stream, int32_t& width, int32_t& height, JpegDepth depth,
                            const DecodeAsk& ask = {}) {
  jpeg_decompress_struct info{};
  DecoderError error;
  GreyPicture* const grey = ask.grey;
  DecoderProgress progress{{OnProgress, 0, 0, 0, 0}, CheckBudget(ask.checkSeconds), stream.Size()};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = OnFatalError;
  error.manager.emit_message = OnMessage;
  error.manager.output_message = [](j_common_ptr) {};
  // Every object the decoder owns must be reachable from here when a fatal
  // error jumps back: no C++ object with a destructor lives between.
  if (setjmp(error.fatal)) {
    const int code = error.manager.msg_code;
    const bool memory =
        error.outOfTime || code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE;
    if (ask.fatalIsTrouble && error.decodingRows && !memory) {
      if (error.troubleAt < 0) error.troubleAt = InputPosition(&info);
      jpeg_destroy_decompress(&info);
      return Outcome(error, ask);
    }
    jpeg_destroy_decompress(&info);
    return memory ? JpegDecodeResult::TooLarge : JpegDecodeResult::Corrupt;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kDecoderMemoryLimit;
  info.progress = &progress.manager;
  auto* source = static_cast<SliceSource*>((*info.mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(&info), JPOOL_PERMANENT, sizeof(SliceSource)));
  source->manager.init_source = InitSource;
  source->manager.fill_input_buffer = FillSlice;
  source->manager.skip_input_data = SkipSlice;
  source->manager.resync_to_restart = jpeg_resync_to_restart;
  source->manager.term_source = TermSource;
  source->manager.next_input_byte = nullptr;
  source->manager.bytes_in_buffer = 0;
  source->file = &stream;
  source->next = 0;
  info.src = &source->manager;
  // As the memory source: an empty file is an error of its own.
  if (stream.Size() == 0) ERREXIT(&info, JERR_INPUT_EMPTY);
  jpeg_read_header(&info, TRUE);
  width = static_cast<int32_t>(info.image_width);
  height = static_cast<int32_t>(info.image_height);
  if (depth == JpegDepth::Header) {
    jpeg_destroy_decompress(&info);
    return JpegDecodeResult::Decoded;
  }
  if (jpeg_has_multiple_scans(&info) && CoefficientBytes(info) > kCoefficientLimit) {
    jpeg_destroy_decompress(&info);
    return JpegDecodeResult::TooLarge;
  }
  // Decoded in the picture's own colour space: asking for RGB would refuse
  // every sound CMYK picture, which the decoder cannot convert.
  if (depth == JpegDepth::Eighth) {
    info.scale_num = 1;
    info.scale_denom = 8;
  }
  if (grey != nullptr) info.out_color_space = JCS_GRAYSCALE;
  error.decodingRows = true;
  jpeg_start_decompress(&info);
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                             info.output_width * info.output_components, 1);
  if (grey != nullptr) {
    grey->width = static_cast<int>(info.output_width);
    grey->height = static_cast<int>(info.output_height);
  }
  while (info.output_scanline < info.output_height && !error.dataEnded) {
    jpeg_read_scanlines(&info, row, 1);
    if (grey == nullptr) continue;
    grey->pixels.insert(grey->pixels.end(), row[0], row[0] + info.output_width);
    grey->readTo.push_back(InputPosition(&info));
    // Far enough for what was asked: the rest is not looked at.
    if (grey->readTo.back() > grey->stopAfter) {
      jpeg_destroy_decompress(&info);
      return Outcome(error, ask);
    }
  }
  if (!error.dataEnded) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return Outcome(error, ask);
}

}  // namespace

JpegDecodeResult DecodeJpeg(FileBytes& stream, int32_t& width, int32_t& height,
                            JpegDecodeScale scale, int32_t checkSeconds, int64_t* troubleAt) {
  int32_t w = 0, h = 0;
  JpegDecodeResult result = RunDecoder(
      stream, w, h, scale == JpegDecodeScale::Eighth ? JpegDepth::Eighth : JpegDepth::Full,
      {.checkSeconds = checkSeconds, .troubleAt = troubleAt});
  // Bytes the source would not give again prove nothing.
  if (stream.Failed()) result = JpegDecodeResult::Corrupt;
  if (result == JpegDecodeResult::Decoded || result == JpegDecodeResult::Damaged) {
    width = w;
    height = h;
  }
  return result;
}

JpegDecodeResult DecodeJpeg(std::span<const uint8_t> stream, int32_t& width, int32_t& height,
                            JpegDecodeScale scale) {
  MemoryFileBytes bytes(stream);
  return DecodeJpeg(bytes, width, height, scale);
}

JpegDecodeResult DecodeJpegBreaking(FileBytes& stream, int32_t checkSeconds, int64_t& troubleAt) {
  int32_t width = 0, height = 0;
  JpegDecodeResult result =
      RunDecoder(stream, width, height, JpegDepth::Eighth,
                 {.checkSeconds = checkSeconds, .troubleAt = &troubleAt, .fatalIsTrouble = true});
  if (stream.Failed()) result = JpegDecodeResult::Corrupt;
  return result;
}

bool DecodeJpegGrey(FileBytes& stream, JpegDecodeScale scale, GreyPicture& picture) {
  const int64_t stopAfter = picture.stopAfter;
  picture = {};
  picture.stopAfter = stopAfter;
  int32_t width = 0, height = 0;
  const JpegDecodeResult result = RunDecoder(
      stream, width, height, scale == JpegDecodeScale::Eighth ? JpegDepth::Eighth : JpegDepth::Full,
      {.troubleAt = &picture.troubleAt, .grey = &picture, .fatalIsTrouble = true});
  if (result == JpegDecodeResult::Decoded) picture.troubleAt = -1;
  return (result == JpegDecodeResult::Decoded || result == JpegDecodeResult::Damaged) &&
         !stream.Failed() && picture.width > 0 && picture.height > 0;
}

bool ReadJpegSize(FileBytes& stream, int32_t& width, int32_t& height) {
  return RunDecoder(stream, width, height, JpegDepth::Header) == JpegDecodeResult::Decoded &&
         !stream.Failed();
}

bool ReadJpegSize(std::span<const uint8_t> stream, int32_t& width, int32_t& height) {
  MemoryFileBytes bytes(stream);
  return ReadJpegSize(bytes, width, height);
}

bool IsThumbnailSize(const ScanSettings& settings, int32_t width, int32_t height) {
  const int32_t pixels =
      static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height));
  if (settings.thumbSpacing >= 0 && pixels == settings.thumbSpacing) return true;
  if (settings.thumbSize >= 0 && pixels <= settings.thumbSize) return true;
  for (const int32_t known : kKnownThumbnailPixels)
    if (pixels == known) return true;
  return false;
}

namespace {

// The shooting time a picture's first bytes hold, or none.
double ShootingTimeIn(std::span<const uint8_t> head) {
  double time = kNoTime;
  std::string text;
  if (!ReadExifShootingTime(head, time, text)) time = kNoTime;
  return time;
}

// What a decode at an eighth of the size makes of a picture whose coded data
// begins at `dataStart`; `inPieces`: of one that may lie in pieces.
CheckAnswer JudgeJpeg(FileBytes& bytes, int32_t seconds, int64_t dataStart, bool inPieces) {
  int32_t width = 0, height = 0;
  int64_t troubleAt = 0;
  const JpegDecodeResult result =
      inPieces ? DecodeJpegBreaking(bytes, seconds, troubleAt)
               : DecodeJpeg(bytes, width, height, JpegDecodeScale::Eighth, seconds, &troubleAt);
  switch (result) {
    case JpegDecodeResult::Decoded:
      return CheckAnswer::Kind::Sound;
    case JpegDecodeResult::Damaged:
      return {CheckAnswer::Kind::Damaged, troubleAt, dataStart};
    case JpegDecodeResult::Corrupt:
    case JpegDecodeResult::TooLarge:
      break;
  }
  return CheckAnswer::Kind::Refused;
}

// A picture the scan gives back once it decodes (a thumbnail, or one whose
// header did not read and so never decodes): decoded here and now, read
// again from the source, and written when the type choice and the date
// filter allow. `head` is the picture's first bytes. False when it does not
// decode or cannot be written.
bool KeepDecodedNow(ScanContext& context, FileBytes& stream, std::span<const uint8_t> head,
                    FilePlace place, int64_t dataStart) {
  const double time = ShootingTimeIn(head);
  const CheckAnswer answer = JudgeJpeg(stream, context.checkSeconds, dataStart, false);
  if (answer.kind == CheckAnswer::Kind::Refused) return false;
  if (!(context.settings.typeMask & kTypeJpeg) || !AcceptShootingTime(context.settings, time))
    return true;
  return WriteChecked(
      context, {.place = std::move(place), .extension = ".JPG", .shootingTime = time}, answer);
}

// The decode's verdict decides only whether the picture is written: it can
// run beside the scan, and need not run at all when the picture would not be
// written anyway. The decode reads the picture again from the source, slice
// by slice, and so does the write: a picture of any size costs the decoder's
// state, not its bytes. `head` is the picture's first bytes, which hold its
// shooting time; its coded data begins at `dataStart`.
// False when the decode ran at once and failed.
bool KeepAfterCheck(ScanContext& context, std::span<const uint8_t> head, FilePlace place,
                    int64_t dataStart) {
  const double time = ShootingTimeIn(head);
  if (!(context.settings.typeMask & kTypeJpeg) || !AcceptShootingTime(context.settings, time))
    return true;
  // Under the extended rules a picture may lie in pieces: an error in its
  // coded data is where another file's bytes began.
  const bool inPieces = Includes(context.settings.rules, RuleSet::Extended);
  const auto judge = [seconds = context.checkSeconds, dataStart, inPieces](FileBytes& bytes) {
    return JudgeJpeg(bytes, seconds, dataStart, inPieces);
  };
  return KeepFile(context, {.place = std::move(place),
                            .extension = ".JPG",
                            .shootingTime = time,
                            .proof = Proof::Check,
                            .check = judge,
                            .mayBeInPieces = true})
      .Kept();
}

// The picture's first bytes, kept aside as the walk passes them: they hold
// its shooting time.
constexpr int64_t kHeadBytes = 1048576;

// Keeps what the head still lacks of the next `bytes` <= Held().
void KeepHead(RunCursor& in, int64_t bytes, std::vector<uint8_t>& head) {
  const int64_t kept = std::min<int64_t>(bytes, kHeadBytes - static_cast<int64_t>(head.size()));
  if (kept > 0) head.insert(head.end(), in.Data(), in.Data() + kept);
}

// Moves past `bytes` <= Held(), keeping what the head still lacks.
void Pass(RunCursor& in, int64_t bytes, std::vector<uint8_t>& head) {
  KeepHead(in, bytes, head);
  in.Advance(bytes);
}

// Walks the segments to just past the start-of-scan header, whose length
// field it leaves in `lengthField`; false when they do not lead there
// (`why` then says what stopped them).
bool WalkMarkers(RunCursor& in, std::vector<uint8_t>& head, uint8_t (&lengthField)[2],
                 Refusal& why) {
  Pass(in, 2, head);
  for (;;) {
    if (!in.Need(4)) return why = Refusal::Truncated, false;
    const uint8_t* header = in.Data();
    if (header[0] != 0xFF) return why = Refusal::StructureBroken, false;
    if (header[1] == 0xDA) {
      std::copy(header + 2, header + 4, lengthField);
      Pass(in, 4, head);
      return true;
    }
    // Every other marker is taken as a segment with a length, even those
    // that have none in the standard.
    const uint32_t length = Be16(header + 2);
    if (length <= 2) return why = Refusal::StructureBroken, false;
    Pass(in, 4, head);
    if (!in.Need(length - 2)) return why = Refusal::Truncated, false;
    Pass(in, length - 2, head);
  }
}

// File offset of the D9 ending the image, or -1 (`why` says why). The
// search starts at the cursor, a sector at a time.
int64_t FindEndOfImage(RunCursor& in, const uint8_t (&lengthField)[2], std::vector<uint8_t>& head,
                       Refusal& why) {
  const bool extended = in.Run().Context().settings.rules == RuleSet::Extended;
  const int64_t limit = extended ? kExtendedEndSearchLimit : kEndSearchLimit;
  // The last two bytes looked at, looked at again with the next sector so
  // that an end marker split over two sectors is found. Before the first
  // sector's end they are the scan header's length field, which the search
  // has always paired with what follows when the header ends the bytes held,
  // or one short of it.
  uint8_t last[2] = {lengthField[0], lengthField[1]};
  // The end at `i` bytes from the cursor (-1 for the byte before it), with
  // the head topped up to it.
  const auto endAt = [&](int64_t i) {
    KeepHead(in, i + 1, head);
    return in.Offset() + i;
  };
  for (bool first = true;; first = false) {
    const uint8_t* bytes = in.Data();
    const int64_t held = in.Held();
    if (!first) {
      if (last[0] == 0xFF && last[1] == 0xD9) return endAt(-1);
      if (held > 0 && last[1] == 0xFF && bytes[0] == 0xD9) return endAt(0);
    }
    // D9 is rare in entropy-coded data: look for it, then at the byte before.
    for (int64_t i = 1; i < held;) {
      const void* found = std::memchr(bytes + i, 0xD9, static_cast<size_t>(held - i));
      if (found == nullptr) break;
      i = static_cast<const uint8_t*>(found) - bytes;
      if (bytes[i - 1] == 0xFF) return endAt(i);
      ++i;
    }
    if (held >= 2) {
      last[0] = bytes[held - 2];
      last[1] = bytes[held - 1];
    } else if (held == 1) {
      last[0] = last[1];
      last[1] = bytes[0];
    }
    Pass(in, held, head);
    if (in.Offset() - 2 >= limit) return why = Refusal::TooLarge, -1;
    if (!in.Need(1)) return why = Refusal::Truncated, -1;
  }
}

FileTypeCode RecogniseJpeg(const uint8_t* s) {
  if (s[0] != 0xFF || s[1] != 0xD8 || s[2] != 0xFF) return kNoType;
  return (s[3] == 0xE0 || s[3] == 0xE1) ? JpegApp : JpegOther;
}

constexpr SampleBytes kAppStart[] = {{.at = 0, .bytes = "\xFF\xD8\xFF\xE1"}};
constexpr SampleBytes kTablesStart[] = {{.at = 0, .bytes = "\xFF\xD8\xFF\xDB"}};
constexpr TypeCodeRole kJpegCodes[] = {
    {.code = JpegApp, .carve = CarveJpeg, .pass = CarvePass::First, .sample = kAppStart},
    // A start without an APP0/APP1 marker is the weakest evidence: it gets
    // only the sectors that every other file left, and half a vote.
    {.code = JpegOther,
     .carve = CarveJpeg,
     .pass = CarvePass::Second,
     .phaseWeight = 0.5f,
     .sample = kTablesStart},
};
constexpr const char* kJpegExtensions[] = {".JPG"};

}  // namespace

constinit const FileFormat kJpegFileFormat{
    .name = "JPEG",
    .recognise = RecogniseJpeg,
    .leadBytes = "\xFF",
    .codes = kJpegCodes,
    .extensions = kJpegExtensions,
    .typeBit = kTypeJpeg,
};

CarveResult CarveJpeg(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  if (RecogniseJpeg(in.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  Refusal why = Refusal::None;
  std::vector<uint8_t> head;
  uint8_t lengthField[2] = {};
  if (!WalkMarkers(in, head, lengthField, why)) return CarveResult::Refused(why);
  // The first scan's coded data follows the rest of its header.
  const int64_t dataStart = in.Offset() + Be16(lengthField) - 2;
  const int64_t end = FindEndOfImage(in, lengthField, head, why);
  if (end < 0) return CarveResult::Refused(why);
  const int64_t length = end + 1;
  // A picture with a sound structure keeps its sectors even when it does not
  // decode; a thumbnail gives them back to the files processed after it.
  run.Commit();
  RunBytes jpeg(*context.source.source, run.Sectors(), context.bytesPerSector, length);
  int32_t width = 0, height = 0;
  if (ReadJpegSize(jpeg, width, height) && !IsThumbnailSize(context.settings, width, height)) {
    if (!KeepAfterCheck(context, head, PlaceOf(run, length), dataStart))
      return CarveResult::Refused(Refusal::ValidationFailed);
    return CarveResult::Accepted(length);
  }
  // Here the header did not read (the picture then never decodes) or the
  // picture is thumbnail-sized, which gives its sectors back once it decodes.
  if (!KeepDecodedNow(context, jpeg, head, PlaceOf(run, length), dataStart))
    return CarveResult::Refused(Refusal::ValidationFailed);
  run.Release();
  // Written, yet its sectors belong to the photo or raw file it came from.
  return {Refusal::Thumbnail, Verdict::None, length};
}

}  // namespace snapsalvage
