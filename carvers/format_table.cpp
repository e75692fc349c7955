/*
 * Holds the one ordered table of file formats and answers lookups over it: all formats, the
 * formats that may recognise a sector with a given first byte, and the format, role and carver
 * behind a type code. The lookup tables are built once, on the first lookup that needs them, and
 * are only read after that. SampleSectorOf builds a role's example first sector from the role
 * alone.
 */
#include "carvers/format_table.h"

#include <array>
#include <vector>

#include "carvers/containers/asf.h"
#include "carvers/containers/cab.h"
#include "carvers/containers/flac.h"
#include "carvers/containers/gzip.h"
#include "carvers/containers/iso_media.h"
#include "carvers/containers/jet_db.h"
#include "carvers/containers/matroska.h"
#include "carvers/containers/mp3.h"
#include "carvers/containers/mpeg_ps.h"
#include "carvers/containers/ogg.h"
#include "carvers/containers/ole.h"
#include "carvers/containers/pdf.h"
#include "carvers/containers/rar.h"
#include "carvers/containers/riff.h"
#include "carvers/containers/seven_zip.h"
#include "carvers/containers/sqlite.h"
#include "carvers/containers/transport_stream.h"
#include "carvers/containers/zip.h"
#include "carvers/fat_directory.h"
#include "carvers/images/bmp.h"
#include "carvers/images/cr3.h"
#include "carvers/images/gif.h"
#include "carvers/images/heif.h"
#include "carvers/images/jpeg.h"
#include "carvers/images/png.h"
#include "carvers/images/raf.h"
#include "carvers/images/tiff_raw.h"
#include "carvers/images/webp.h"
#include "carvers/images/x3f.h"

namespace snapsalvage {

namespace {

// The only place that lists every format. The order is the classifier's and
// matters: "BM" or "RIFF" before anything else ends the search, a pack
// header gives way to a transport stream, a start only the extended rules
// know comes before its format's classic answer, and a FAT directory is the
// last guess.
constexpr auto kFormats = std::to_array<const FileFormat*>({
    &kJpegFileFormat,
    &kGifFileFormat,
    &kBmpFileFormat,
    &kOleFileFormat,
    &kJetDbFileFormat,
    &kWebpFileFormat,
    &kRiffFileFormat,
    &kAsfFileFormat,
    &kCanonCr3FileFormat,
    &kHeifFileFormat,
    &kIsoMediaFileFormat,
    &kNavigationPackFileFormat,
    &kProgramStreamFileFormat,
    &kTransportStreamStartFileFormat,
    &kTransportStreamFileFormat,
    &kPngFileFormat,
    &kId3AudioFileFormat,
    &kMatroskaFileFormat,
    &kFlacFileFormat,
    &kOggFileFormat,
    &kTiffRawFileFormat,
    &kX3fFileFormat,
    &kRafFileFormat,
    &kRarFileFormat,
    &kZipFileFormat,
    &kCabFileFormat,
    &kGzipFileFormat,
    &kSevenZipFileFormat,
    &kPdfFileFormat,
    &kSqliteFileFormat,
    &kFatDirectoryFileFormat,
});

// Sizes the code arrays; FormatOf and RoleOf answer null for any code above this, as for 0 and
// below.
constexpr int kHighestCode = FatDirectory;

struct CodeIndex {
  std::array<const FileFormat*, kHighestCode + 1> format{};
  std::array<const TypeCodeRole*, kHighestCode + 1> role{};
  // Per first byte, the formats to ask, in the table's order.
  std::array<std::vector<const FileFormat*>, 256> byLeadByte{};
};

const CodeIndex& Index() {
  // A function-local static is initialised once even when the first calls come from several
  // threads.
  static const CodeIndex index = [] {
    CodeIndex built;
    for (const FileFormat* format : kFormats)
      for (const TypeCodeRole& role : format->codes) {
        // Where two formats list the same code, the later one in the table wins.
        built.format[static_cast<size_t>(role.code)] = format;
        built.role[static_cast<size_t>(role.code)] = &role;
      }
    // A format with no lead bytes is asked for every first byte. A lead byte of 0 works too,
    // because find searches the whole string_view and does not stop at a terminator.
    for (int b = 0; b < 256; ++b)
      for (const FileFormat* format : kFormats)
        if (format->leadBytes.empty() ||
            format->leadBytes.find(static_cast<char>(b)) != std::string_view::npos)
          built.byLeadByte[static_cast<size_t>(b)].push_back(format);
    return built;
  }();
  return index;
}

}  // namespace

std::span<const FileFormat* const> AllFormats() {
  return kFormats;
}

std::span<const FileFormat* const> FormatsLeadingWith(uint8_t leadByte) {
  return Index().byLeadByte[leadByte];
}

const FileFormat* FormatOf(FileTypeCode code) {
  // A code in range that no format lists also gives null, because the arrays start zeroed.
  return code > 0 && code <= kHighestCode ? Index().format[static_cast<size_t>(code)] : nullptr;
}

const TypeCodeRole* RoleOf(FileTypeCode code) {
  return code > 0 && code <= kHighestCode ? Index().role[static_cast<size_t>(code)] : nullptr;
}

CarveFunction CarverFor(FileTypeCode code) {
  const TypeCodeRole* role = RoleOf(code);
  return role ? role->carve : nullptr;
}

std::array<uint8_t, 512> SampleSectorOf(const TypeCodeRole& role) {
  std::array<uint8_t, 512> sector;
  sector.fill(role.sampleFill);
  // The sector starts as sampleFill everywhere, then each piece is copied in at its offset. Bytes
  // that would land past 512 are dropped, so a four-byte piece at 510 writes only two.
  for (const SampleBytes& piece : role.sample)
    for (size_t i = 0; i < piece.bytes.size() && piece.at + i < sector.size(); ++i)
      sector[piece.at + i] = static_cast<uint8_t>(piece.bytes[i]);
  return sector;
}

}  // namespace snapsalvage
