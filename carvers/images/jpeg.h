#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "scan/file_bytes.h"
#include "scan/file_format.h"
#include "scan/rescued_output.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// Why a JPEG stream was refused or accepted by the decoder.
enum class JpegDecodeResult { Decoded, Corrupt, TooLarge };

// How much of the picture the decoder builds. Validation needs every
// coefficient of every scan entropy-decoded, not the pixels: at an eighth of
// the size the inverse DCT, upsampling and colour conversion shrink to almost
// nothing, while every marker, table and scan is read and checked as at full
// size (bench/jpeg_validation_modes compares the two on real and damaged
// pictures).
enum class JpegDecodeScale { Full, Eighth };

// Decodes every scan line of a complete JPEG stream. Warnings (corrupt data,
// premature end) are accepted; a fatal decoder error is not. width and height
// are the picture's own, whatever the scale.
JpegDecodeResult DecodeJpeg(std::span<const uint8_t> stream, int32_t& width, int32_t& height,
                            JpegDecodeScale scale = JpegDecodeScale::Eighth);
// The same over a file read slice by slice (a rescued run on the source):
// the same verdict as over its bytes in memory, and Corrupt when a slice
// could not be read. A decode that runs past `checkSeconds` and a second per
// 64 MiB (scan/check_budget.h) stops as TooLarge.
JpegDecodeResult DecodeJpeg(FileBytes& stream, int32_t& width, int32_t& height,
                            JpegDecodeScale scale = JpegDecodeScale::Eighth,
                            int32_t checkSeconds = 10);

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
