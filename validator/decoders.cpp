#include "validator/decoders.h"

#include <libheif/heif.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <exception>

#include "validator/pdf_check.h"
#include "validator/picture_bounds.h"
#include "validator/strict_hevc_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace snapsalvage {

namespace {

// The answers, as validator/decoders.h gives them.
constexpr int kDecoded = 0;
constexpr int kRefused = 1;
constexpr int kDamaged = 3;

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
  // A lossless stream states 16383 x 16383 in a few dozen bytes; drawing
  // it proves nothing but the decoder's patience.
  if (!HoldsStatedPicture(uint64_t(features.width), uint64_t(features.height),
                          static_cast<int64_t>(bytes.size())))
    return false;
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

// The primary picture itself, as a viewer shows it: a thumbnail decodes
// faster, but says nothing of the picture around it. Coded data the decoder
// had to guess its way through (a decoding warning) makes the file damaged;
// the picture's orientation and crop are left out, they prove nothing.
int HeifAnswer(const std::vector<char>& bytes) {
  UseStrictHevcDecoder();
  heif_context* context = heif_context_alloc();
  if (context == nullptr) return kRefused;
  heif_decoding_options* options = heif_decoding_options_alloc();
  int answer = kRefused;
  heif_image_handle* primary = nullptr;
  if (options != nullptr &&
      heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr)
              .code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok) {
    options->ignore_transformations = 1;
    options->strict_decoding = 1;
    heif_image* image = nullptr;
    if (heif_decode_image(primary, &image, heif_colorspace_undefined, heif_chroma_undefined,
                          options)
                .code == heif_error_Ok &&
        image != nullptr)
      answer = heif_image_get_decoding_warnings(image, 0, nullptr, 0) == 0 ? kDecoded : kDamaged;
    if (image != nullptr) heif_image_release(image);
    heif_image_handle_release(primary);
  }
  heif_decoding_options_free(options);
  heif_context_free(context);
  return answer;
}

// The file as libavformat reads it: from memory or from a file the request
// was spooled to, seekable either way, so that a demuxer that looks at the
// end first (Matroska's Cues, Ogg's duration, QuickTime's index last) sees
// it. Both answer a read and a seek alike, so the verdict is the bytes'
// alone, wherever they wait.
struct MediaInput {
  const uint8_t* data = nullptr;  // the bytes in memory, or
  int fd = -1;                    // the file they were spooled to, from its start
  int64_t size = 0;
  int64_t at = 0;
  int64_t furthest = 0;     // the end of the bytes read so far, or of a read met by the end
  bool unreadable = false;  // the spool would not give back what it was given

  static int Read(void* opaque, uint8_t* into, int count) {
    auto* input = static_cast<MediaInput*>(opaque);
    const int64_t n = std::min<int64_t>(count, input->size - input->at);
    input->furthest = std::max(input->furthest, input->at + std::max<int64_t>(n, 0));
    if (n <= 0) return AVERROR_EOF;
    if (input->data != nullptr) {
      std::memcpy(into, input->data + input->at, static_cast<size_t>(n));
    } else if (!ReadSpooled(input->fd, into, n, input->at)) {
      input->unreadable = true;
      return AVERROR(EIO);
    }
    input->at += n;
    return static_cast<int>(n);
  }

  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* input = static_cast<MediaInput*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return input->size;
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? input->at
                         : whence == SEEK_END ? input->size
                                              : -1;
    if (base < 0 || offset < -base || offset > input->size - base) return AVERROR(EINVAL);
    input->at = base + offset;
    return input->at;
  }
};

// Errors reported only in the log: a demuxer's (an Ogg page or a Matroska
// element whose CRC fails is skipped, and the packets after it read on),
// and any other's (a decoder probing the streams).
int demuxerErrors = 0;
int otherErrors = 0;

void CountErrors(void* context, int level, const char*, va_list) {
  if (level > AV_LOG_ERROR) return;
  const AVClass* logged = context != nullptr ? *static_cast<const AVClass**>(context) : nullptr;
  const AVClassCategory category = logged == nullptr                 ? AV_CLASS_CATEGORY_NA
                                   : logged->get_category != nullptr ? logged->get_category(context)
                                                                     : logged->category;
  ++(category == AV_CLASS_CATEGORY_DEMUXER ? demuxerErrors : otherErrors);
}

// Every packet of the audio and video formats the extended rules add, read
// by libavformat's demuxer and none decoded: a demux is what a player does
// before anything else, and it reads a video of hundreds of megabytes in
// about a second, where decoding it would take minutes. Any error but the
// end of the bytes refuses it, and so does an end reached before the bytes
// were all read; one read to its end through an error the demuxer only
// logs (a failed CRC) or a packet it marks corrupt is damaged. Errors other
// parts log (a decoder probing a stream that starts inside a frame, as a
// DVD's later VOB files do) refuse it: they do not say the file is broken.
int MediaAnswer(MediaInput& input) {
  av_log_set_callback(CountErrors);
  demuxerErrors = 0;
  otherErrors = 0;
  constexpr int kBufferSize = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  AVIOContext* io = buffer ? avio_alloc_context(buffer, kBufferSize, 0, &input, MediaInput::Read,
                                                nullptr, MediaInput::Seek)
                           : nullptr;
  if (io == nullptr) {
    av_free(buffer);
    return kRefused;
  }
  // Freed by avformat_open_input when that fails.
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) {
    av_freep(&io->buffer);
    avio_context_free(&io);
    return kRefused;
  }
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Only the demuxers of the formats carved, their own checks on (Matroska's
  // CRC-32 elements, Ogg's page checksums), and the stream information
  // probed from the first megabytes only: the packets after are read anyway.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist",
              "matroska,webm,flac,ogg,mp3,mov,avi,wav,asf,mpeg,mpegts", 0);
  av_dict_set(&options, "err_detect", "crccheck", 0);
  av_dict_set(&options, "probesize", "2000000", 0);
  av_dict_set(&options, "analyzeduration", "1000000", 0);
  bool sound = avformat_open_input(&format, nullptr, nullptr, &options) == 0;
  av_dict_free(&options);
  if (sound) sound = avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams > 0;
  int64_t packets = 0;
  int64_t corrupt = 0;
  if (sound) {
    AVPacket* packet = av_packet_alloc();
    int status = packet ? 0 : AVERROR(ENOMEM);
    while (status >= 0 && (status = av_read_frame(format, packet)) >= 0) {
      if (packet->flags & AV_PKT_FLAG_CORRUPT) ++corrupt;
      ++packets;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // QuickTime's demuxer reads the media data in its index's order, not the
    // file's: an index after the media data (moov last, as phones write it)
    // is read before the first packet and never again, so the end counts as
    // reached once any read met it.
    const bool indexRead = std::strncmp(format->iformat->name, "mov,", 4) == 0;
    sound = status == AVERROR_EOF && packets > 0 && io->error == 0 &&
            (indexRead ? input.furthest : input.at) == input.size;
  }
  avformat_close_input(&format);
  av_freep(&io->buffer);
  avio_context_free(&io);
  if (!sound) return kRefused;
  if (corrupt > 0 || demuxerErrors > 0) return kDamaged;
  return otherErrors == 0 ? kDecoded : kRefused;
}

}  // namespace

bool ReadSpooled(int fd, void* into, int64_t count, int64_t from) {
  auto* to = static_cast<uint8_t*>(into);
  while (count > 0) {
    const ssize_t n = pread(fd, to, static_cast<size_t>(count), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    from += n;
    count -= n;
  }
  return true;
}

int ValidatorExitCode(DecoderKind kind, const std::vector<char>& bytes) {
  switch (kind) {
    case DecoderKind::Gif:
      return DecodesAsGif(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())))
                 ? kDecoded
                 : kRefused;
    case DecoderKind::Webp:
      return DecodesAsWebp(bytes) ? kDecoded : kRefused;
    case DecoderKind::Heif:
      return HeifAnswer(bytes);
    case DecoderKind::Pdf:
      return ChecksAsPdf(bytes.data(), bytes.size()) ? kDecoded : kRefused;
    case DecoderKind::Media: {
      MediaInput input;
      input.data = reinterpret_cast<const uint8_t*>(bytes.data());
      input.size = static_cast<int64_t>(bytes.size());
      return MediaAnswer(input);
    }
  }
  return 2;
}

bool ReadsFromFile(DecoderKind kind) {
  return kind == DecoderKind::Media;
}

int ValidatorExitCode(DecoderKind kind, int fd, int64_t size) {
  if (!ReadsFromFile(kind)) return 2;
  MediaInput input;
  input.fd = fd;
  input.size = size;
  const int answer = MediaAnswer(input);
  // A spool that failed to read back says nothing of the file.
  if (input.unreadable) return 2;
  return answer;
}

}  // namespace snapsalvage
