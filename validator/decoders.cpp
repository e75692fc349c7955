#include "validator/decoders.h"

#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace snapsalvage {

namespace {

// Every frame of a GIF, as the toolkit's reader draws them: the one the
// window's toolkit carries already, so the program needs no library more.
bool DecodesAsGif(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "gif");
  reader.setDecideFormatFromContent(false);
  // Each read draws the next frame; a frame that does not decode ends the
  // loop early, and every frame counts.
  const int count = reader.imageCount();
  int frames = 0;
  while (frames < std::max(count, 1)) {
    QImage frame;
    if (!reader.read(&frame) || frame.isNull()) break;
    ++frames;
  }
  return frames > 0 && (count <= 0 || frames == count);
}

// A still picture whole, or every frame of an animation.
bool DecodesAsWebp(const std::vector<char>& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
  if (!features.has_animation) {
    int width = 0, height = 0;
    uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &width, &height);
    WebPFree(pixels);
    return pixels != nullptr;
  }
  const WebPData whole{data, bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return false;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
  if (decoder == nullptr) return false;
  WebPAnimInfo info;
  int frames = 0;
  bool sound = WebPAnimDecoderGetInfo(decoder, &info) != 0;
  while (sound && WebPAnimDecoderHasMoreFrames(decoder)) {
    uint8_t* frame = nullptr;
    int timestamp = 0;
    sound = WebPAnimDecoderGetNext(decoder, &frame, &timestamp) != 0;
    if (sound) ++frames;
  }
  WebPAnimDecoderDelete(decoder);
  return sound && frames > 0 && static_cast<uint32_t>(frames) == info.frame_count;
}

// The primary image's thumbnail where it has one, the primary image
// otherwise: a thumbnail decodes in a fraction of the time, and the box walk
// has already found every item's data within the file.
bool DecodesAsHeif(const std::vector<char>& bytes) {
  heif_context* context = heif_context_alloc();
  if (context == nullptr) return false;
  bool decoded = false;
  heif_image_handle* primary = nullptr;
  if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr)
              .code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok) {
    heif_image_handle* target = primary;
    heif_item_id thumbnail = 0;
    heif_image_handle* thumbnailHandle = nullptr;
    if (heif_image_handle_get_list_of_thumbnail_IDs(primary, &thumbnail, 1) == 1 &&
        heif_image_handle_get_thumbnail(primary, thumbnail, &thumbnailHandle).code == heif_error_Ok)
      target = thumbnailHandle;
    heif_image* image = nullptr;
    decoded =
        heif_decode_image(target, &image, heif_colorspace_undefined, heif_chroma_undefined, nullptr)
                .code == heif_error_Ok &&
        image != nullptr;
    if (image != nullptr) heif_image_release(image);
    if (thumbnailHandle != nullptr) heif_image_handle_release(thumbnailHandle);
    heif_image_handle_release(primary);
  }
  heif_context_free(context);
  return decoded;
}

// What qpdf's own check does: every object parsed, every stream decoded,
// a linearized file's hint tables held against its pages. Any repair qpdf
// had to make (a rebuilt cross-reference table, a stream cut short) is a
// warning, and a document that needed one is not proved.
bool ChecksAsPdf(const std::vector<char>& bytes) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("rescued", bytes.data(), bytes.size());
    if (pdf.isLinearized() && !pdf.checkLinearization()) return false;
    // Every stream through the filters qpdf decodes in general (flate, LZW,
    // the ASCII ones); a picture's own coding is left to the pictures'
    // carvers.
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
      if (!object.isStream()) continue;
      Pl_Discard sink;
      bool attempted = false;
      if (!object.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true)) return false;
    }
    QPDFWriter writer(pdf);
    Pl_Discard discard;
    writer.setOutputPipeline(&discard);
    writer.write();
    return !pdf.anyWarnings();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int ValidatorExitCode(const std::string& kind, const std::vector<char>& bytes) {
  if (kind == "gif")
    return DecodesAsGif(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))) ? 0 : 1;
  if (kind == "webp") return DecodesAsWebp(bytes) ? 0 : 1;
  if (kind == "heif") return DecodesAsHeif(bytes) ? 0 : 1;
  if (kind == "pdf") return ChecksAsPdf(bytes) ? 0 : 1;
  return 2;
}

}  // namespace snapsalvage
