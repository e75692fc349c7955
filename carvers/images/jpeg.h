#pragma once

#include <climits>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scan/file_bytes.h"
#include "scan/file_format.h"
#include "scan/rescued_output.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// Why a JPEG stream was refused or accepted by the decoder. Damaged: it
// decodes to its end, but through data the decoder found corrupt (codes
// that decode to nothing, bytes where a marker belongs, a scan or the file
// ending before the last row of blocks), drawing noise or grey there.
enum class JpegDecodeResult { Decoded, Damaged, Corrupt, TooLarge };

// How much of the picture the decoder builds. Validation needs every
// coefficient of every scan entropy-decoded, not the pixels: at an eighth of
// the size the inverse DCT, upsampling and colour conversion shrink to almost
// nothing, while every marker, table and scan is read and checked as at full
// size (bench/jpeg_validation_modes compares the two on real and damaged
// pictures).
enum class JpegDecodeScale { Full, Eighth };

// Decodes every scan line of a complete JPEG stream: Damaged where the
// decoder warns of corrupt data or a premature end, Corrupt on a fatal
// decoder error. width and height are the picture's own, whatever the scale
// (given for Decoded and Damaged).
JpegDecodeResult DecodeJpeg(std::span<const uint8_t> stream, int32_t& width, int32_t& height,
                            JpegDecodeScale scale = JpegDecodeScale::Eighth);
// The same over a file read slice by slice (a rescued run on the source):
// the same verdict as over its bytes in memory, and Corrupt when a slice
// could not be read. A decode that runs past `checkSeconds` and a second per
// 64 MiB (scan/check_budget.h) stops as TooLarge. For Damaged, `troubleAt`
// gets the file offset where the decoder first found the data corrupt (a
// little past the first bad byte), or the file's length when it only ran
// out early.
JpegDecodeResult DecodeJpeg(FileBytes& stream, int32_t& width, int32_t& height,
                            JpegDecodeScale scale = JpegDecodeScale::Eighth,
                            int32_t checkSeconds = 10, int64_t* troubleAt = nullptr);

// The same at an eighth of the size for a picture that may lie in pieces
// (the extended rules): a fatal error in its coded
// data (a marker of another file's bytes read as its own) is where its data
// broke, Damaged at `troubleAt`, not a refusal.
JpegDecodeResult DecodeJpegBreaking(FileBytes& stream, int32_t checkSeconds, int64_t& troubleAt);

// A picture decoded to grey, row by row, with where in the file the
// decoder had read to as it gave each row: what a search for where a
// picture's data breaks compares with the thumbnail it carries.
struct GreyPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width x height
  std::vector<int64_t> readTo;  // one a row given: rows after the data ended are absent
  int64_t troubleAt = -1;       // where the data first turned corrupt, or -1
  // Asked before the decode: it stops after the first row given past this
  // file offset.
  int64_t stopAfter = INT64_MAX;
};
// Decodes to grey at `scale` through corrupt data, as a viewer draws it;
// false on a fatal error (or a picture in CMYK, which has no grey).
bool DecodeJpegGrey(FileBytes& stream, JpegDecodeScale scale, GreyPicture& picture);

// The picture's size from its header alone; false when the header does not
// read (the picture then never decodes).
bool ReadJpegSize(std::span<const uint8_t> stream, int32_t& width, int32_t& height);
bool ReadJpegSize(FileBytes& stream, int32_t& width, int32_t& height);

extern const FileFormat kJpegFileFormat;

// Rebuilds the JPEG starting at a candidate sector: follows the marker
// segments to the first start of scan, then searches the end of image over
// the free sectors that follow, and validates it by decoding. With
// background checks (scan/background_checks.h) a picture larger than a
// thumbnail is decoded and written later, and is accepted at once.
CarveResult CarveJpeg(ScanContext& context, int64_t startOffset);

// Pixel counts of thumbnails as cameras write them.
bool IsThumbnailSize(const ScanSettings& settings, int32_t width, int32_t height);

}  // namespace snapsalvage
