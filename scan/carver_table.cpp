#include "scan/carver_table.h"

#include <array>

#include "carvers/containers/asf.h"
#include "carvers/containers/cab.h"
#include "carvers/containers/ole.h"
#include "carvers/containers/pdf.h"
#include "carvers/containers/rar.h"
#include "carvers/containers/seven_zip.h"
#include "carvers/containers/zip.h"
#include "carvers/containers/iso_media.h"
#include "carvers/containers/mpeg_ps.h"
#include "carvers/containers/riff.h"
#include "carvers/images/bmp.h"
#include "carvers/images/jpeg.h"
#include "carvers/images/png.h"
#include "carvers/images/raf.h"
#include "carvers/images/tiff_raw.h"
#include "carvers/images/x3f.h"

namespace snapsalvage {

namespace {

void Jpeg(ScanContext& context, int64_t startOffset) { CarveJpeg(context, startOffset); }

struct CarverEntry {
  FileTypeCode code;
  CarverFunction carve;
};

// The only place that knows every carver. Codes 2 (carved in the second
// pass), 3, 6, 8, 29, 30, 32 to 35 (recognised, never rescued) and 100 (the
// driver reserves directory clusters itself) have no entry.
constexpr std::array kCarvers = {
    CarverEntry{JpegApp, Jpeg},
    CarverEntry{Bmp, CarveBmp},
    CarverEntry{Png, CarvePng},
    CarverEntry{TiffRaw, CarveTiffRaw},
    CarverEntry{X3f, CarveX3f},
    CarverEntry{Raf, CarveRaf},
    CarverEntry{RiffAvi, CarveRiff},
    CarverEntry{RiffWave, CarveRiff},
    CarverEntry{RiffAcon, CarveRiff},
    CarverEntry{RiffCdxa, CarveRiff},
    CarverEntry{CorelRiff, CarveCorelRiff},
    CarverEntry{IsoMp4, CarveIsoMedia},
    CarverEntry{Iso3gp, CarveIsoMedia},
    CarverEntry{IsoOther, CarveIsoMedia},
    CarverEntry{AsfFileProps, CarveAsfByFileSize},
    CarverEntry{AsfOther, CarveAsfObjects},
    CarverEntry{Mpeg1PsStart, CarveMpegPs},
    CarverEntry{OleCompound, CarveOle},
    CarverEntry{Zip, CarveZip},
    CarverEntry{CorelZip, CarveCorelZip},
    CarverEntry{Ooxml, CarveOoxml},
    CarverEntry{Rar, CarveRar},
    CarverEntry{Cab, CarveCab},
    CarverEntry{SevenZip, Carve7z},
    CarverEntry{Pdf, CarvePdf},
};
static_assert(kCarvers.size() == 25, "one entry per carved type code");

}  // namespace

CarverFunction CarverFor(FileTypeCode code) {
  for (const CarverEntry& entry : kCarvers)
    if (entry.code == code) return entry.carve;
  return nullptr;
}

}  // namespace snapsalvage
