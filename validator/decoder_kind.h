#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace snapsalvage {

// The decoders that run in the validator process, one per kind of file the
// extended rules prove there. The scan asks for a kind and the validator
// answers for it; between them a kind travels by its wire name.
enum class DecoderKind : uint8_t {
  Gif,
  Webp,
  Heif,
  Pdf,
  Media,  // Matroska, FLAC, Ogg and the other containers a demuxer reads
};
inline constexpr DecoderKind kDecoderKinds[] = {
    DecoderKind::Gif, DecoderKind::Webp, DecoderKind::Heif, DecoderKind::Pdf, DecoderKind::Media};

// The name a request carries: "KIND SIZE\n".
constexpr std::string_view WireName(DecoderKind kind) {
  switch (kind) {
    case DecoderKind::Gif:
      return "gif";
    case DecoderKind::Webp:
      return "webp";
    case DecoderKind::Heif:
      return "heif";
    case DecoderKind::Pdf:
      return "pdf";
    case DecoderKind::Media:
      return "media";
  }
  return "";
}

// The kind a request names; none for a name no decoder answers to.
constexpr std::optional<DecoderKind> DecoderKindNamed(std::string_view name) {
  for (const DecoderKind kind : kDecoderKinds)
    if (WireName(kind) == name) return kind;
  return std::nullopt;
}

}  // namespace snapsalvage
