#include "validator/strict_hevc_decoder.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace snapsalvage {

namespace {

// HEVC's entropy coding turns garbled data into other valid-looking symbols,
// so a damaged picture still yields pixels; what betrays it is libde265's
// warnings (a substream that does not end where it should, a slice cut
// short), which only its caller can see.
constexpr int kPriority = 200;  // above libheif's own plugins, at 100

// libheif declares its own but does not export it.
constexpr heif_error kOk{heif_error_Ok, heif_suberror_Unspecified, "Success"};

heif_error Failure(const char* message) {
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
}

struct Decoder {
  de265_decoder_context* context = nullptr;
  // The NAL units as libheif passes them: each behind its size in four
  // bytes, the parameter sets first.
  std::vector<uint8_t> pushed;
};

const char* Name() {
  return "libde265, warnings refused";
}

int Supports(heif_compression_format format) {
  return format == heif_compression_HEVC ? kPriority : 0;
}

heif_error NewDecoder(void** out) {
  auto* decoder = new Decoder;
  decoder->context = de265_new_decoder();
  if (decoder->context == nullptr) {
    delete decoder;
    return Failure("libde265 would not start");
  }
  *out = decoder;
  return kOk;
}

void FreeDecoder(void* opaque) {
  auto* decoder = static_cast<Decoder*>(opaque);
  de265_free_decoder(decoder->context);
  delete decoder;
}

heif_error PushData(void* opaque, const void* data, size_t size) {
  auto* decoder = static_cast<Decoder*>(opaque);
  const auto* bytes = static_cast<const uint8_t*>(data);
  decoder->pushed.insert(decoder->pushed.end(), bytes, bytes + size);
  return kOk;
}

// Refuses any warning: this decoder serves a check, and a picture that
// decoded only by the decoder's leniency is not whole.
void IgnoreStrictness(void*, int) {}

bool PushUnits(Decoder& decoder) {
  const std::vector<uint8_t>& bytes = decoder.pushed;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    const uint32_t size = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                          uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
    at += 4;
    if (size > bytes.size() - at) return false;
    if (!de265_isOK(
            de265_push_NAL(decoder.context, &bytes[at], static_cast<int>(size), 0, nullptr)))
      return false;
    at += size;
  }
  return de265_isOK(de265_flush_data(decoder.context));
}

bool Warned(de265_decoder_context* context) {
  bool warned = false;
  while (de265_get_warning(context) != DE265_OK) warned = true;
  return warned;
}

// The decoded picture as a heif_image with planes of its own: libheif keeps
// the image after the decoder is gone.
heif_error CopyPicture(const de265_image* picture, heif_image** out) {
  const de265_chroma chroma = de265_get_chroma_format(picture);
  const bool mono = chroma == de265_chroma_mono;
  const heif_chroma heifChroma = mono                         ? heif_chroma_monochrome
                                 : chroma == de265_chroma_420 ? heif_chroma_420
                                 : chroma == de265_chroma_422 ? heif_chroma_422
                                                              : heif_chroma_444;
  heif_image* image = nullptr;
  heif_error error = heif_image_create(
      de265_get_image_width(picture, 0), de265_get_image_height(picture, 0),
      mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, heifChroma, &image);
  if (error.code != heif_error_Ok) return error;
  const heif_channel channels[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    const int width = de265_get_image_width(picture, c);
    const int height = de265_get_image_height(picture, c);
    const int depth = de265_get_bits_per_pixel(picture, c);
    error = heif_image_add_plane(image, channels[c], width, height, depth);
    if (error.code != heif_error_Ok) {
      heif_image_release(image);
      return error;
    }
    int fromStride = 0, toStride = 0;
    const uint8_t* from = de265_get_image_plane(picture, c, &fromStride);
    uint8_t* to = heif_image_get_plane(image, channels[c], &toStride);
    const size_t rowBytes = static_cast<size_t>(width) * (depth > 8 ? 2 : 1);
    for (int y = 0; y < height; ++y)
      std::memcpy(to + static_cast<size_t>(y) * toStride,
                  from + static_cast<size_t>(y) * fromStride, rowBytes);
  }
  *out = image;
  return kOk;
}

heif_error DecodeImage(void* opaque, heif_image** out) {
  auto* decoder = static_cast<Decoder*>(opaque);
  if (!PushUnits(*decoder)) return Failure("HEVC data does not parse");
  // The decoder goes on saying there is more while a picture waits to be
  // taken: a still picture is done with its first.
  const de265_image* picture = nullptr;
  int more = 1;
  while (more && picture == nullptr) {
    const de265_error status = de265_decode(decoder->context, &more);
    if (status == DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
    if (!de265_isOK(status)) return Failure(de265_get_error_text(status));
    picture = de265_get_next_picture(decoder->context);
  }
  if (Warned(decoder->context)) return Failure("HEVC data is corrupt");
  if (picture == nullptr) return Failure("HEVC data holds no picture");
  const heif_error copied = CopyPicture(picture, out);
  de265_release_next_picture(decoder->context);
  return copied;
}

const heif_decoder_plugin kPlugin{
    .plugin_api_version = 3,
    .get_plugin_name = Name,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = Supports,
    .new_decoder = NewDecoder,
    .free_decoder = FreeDecoder,
    .push_data = PushData,
    .decode_image = DecodeImage,
    .set_strict_decoding = IgnoreStrictness,
    .id_name = "snapsalvage-strict-libde265",
};

}  // namespace

void UseStrictHevcDecoder() {
  static std::once_flag registered;
  std::call_once(registered, [] { heif_register_decoder_plugin(&kPlugin); });
}

}  // namespace snapsalvage
