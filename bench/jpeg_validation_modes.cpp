// Validation at an eighth of the size against the full decode: the outcome
// (accepted, refused as corrupt or too large, the picture's size that decides
// a thumbnail) must be the same for every picture given and for damaged
// copies of each, the kinds of damage a rescue meets: cut short, a bit
// flipped, a sector of noise or zeros, a sector missing, a sector of another
// picture in place of one of its own. Prints every disagreement, the counts,
// and the time each way over the undamaged pictures.
//
//   jpeg_validation_modes FILE.jpg...
//
// Exit status 1 when any outcome differs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "carvers/images/jpeg.h"
#include "settings/scan_settings.h"

using namespace snapsalvage;

namespace {

using Bytes = std::vector<uint8_t>;

struct Outcome {
  JpegDecodeResult result;
  int32_t width = 0, height = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Decode(const Bytes& bytes, JpegDecodeScale scale) {
  Outcome outcome{};
  outcome.result = DecodeJpeg(bytes, outcome.width, outcome.height, scale);
  // A refused picture has no size that matters.
  if (outcome.result != JpegDecodeResult::Decoded && outcome.result != JpegDecodeResult::Damaged)
    outcome.width = outcome.height = 0;
  return outcome;
}

const char* Name(JpegDecodeResult result) {
  switch (result) {
    case JpegDecodeResult::Decoded:
      return "decoded";
    case JpegDecodeResult::Damaged:
      return "damaged";
    case JpegDecodeResult::Corrupt:
      return "corrupt";
    case JpegDecodeResult::TooLarge:
      return "too large";
  }
  return "?";
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Variant {
  std::string label;
  Bytes bytes;
};

// Damaged copies; positions are drawn from a generator seeded by the file's
// size, so a run is repeatable.
std::vector<Variant> Damage(const Bytes& original, const Bytes& other) {
  std::vector<Variant> variants;
  const size_t size = original.size();
  std::mt19937_64 random(size);
  auto position = [&](size_t from, size_t to) {
    return to <= from ? from : from + random() % (to - from);
  };
  for (const int percent : {1, 5, 10, 25, 50, 75, 90, 99}) {
    Bytes cut(original.begin(), original.begin() + static_cast<ptrdiff_t>(size * percent / 100));
    variants.push_back({"cut at " + std::to_string(percent) + "%", std::move(cut)});
  }
  // Headers and tables carry most of what can fail hard: flip bits there
  // more often than in the entropy-coded data.
  for (int i = 0; i < 60; ++i) {
    Bytes flipped = original;
    const size_t at = i < 30 ? position(0, std::min<size_t>(size, 2048)) : position(0, size);
    flipped[at] ^= static_cast<uint8_t>(1u << (random() % 8));
    variants.push_back({"bit flip at " + std::to_string(at), std::move(flipped)});
  }
  const size_t sector = 512;
  if (size > 2 * sector) {
    for (int i = 0; i < 12; ++i) {
      const size_t at = position(0, size / sector - 1) * sector;
      Bytes noise = original, zeros = original, missing = original, foreign = original;
      for (size_t j = at; j < at + sector; ++j) {
        noise[j] = static_cast<uint8_t>(random());
        zeros[j] = 0;
        foreign[j] = other.empty() ? 0xFF : other[(j - at + at % other.size()) % other.size()];
      }
      missing.erase(missing.begin() + static_cast<ptrdiff_t>(at),
                    missing.begin() + static_cast<ptrdiff_t>(at + sector));
      const std::string where = " at " + std::to_string(at);
      variants.push_back({"noise sector" + where, std::move(noise)});
      variants.push_back({"zero sector" + where, std::move(zeros)});
      variants.push_back({"missing sector" + where, std::move(missing)});
      variants.push_back({"foreign sector" + where, std::move(foreign)});
    }
  }
  return variants;
}

double SecondsFor(const std::vector<Bytes>& pictures, JpegDecodeScale scale) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& picture : pictures) Decode(picture, scale);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  std::vector<Bytes> pictures;
  for (const std::string& path : paths) {
    pictures.push_back(ReadAll(path));
    // Damage() flips a bit of every picture, and a mistyped path must not
    // pass for a picture that agrees.
    if (pictures.back().empty()) {
      std::fprintf(stderr, "jpeg_validation_modes: %s: missing or empty\n", path.c_str());
      return 2;
    }
  }
  if (pictures.empty()) {
    std::fprintf(stderr, "usage: jpeg_validation_modes FILE.jpg...\n");
    return 2;
  }
  const ScanSettings settings;
  long compared = 0, differing = 0, accepted = 0, refused = 0, thumbnails = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    std::vector<Variant> variants{{"as made", pictures[i]}};
    for (Variant& v : Damage(pictures[i], pictures[(i + 1) % pictures.size()]))
      variants.push_back(std::move(v));
    for (const Variant& variant : variants) {
      const Outcome full = Decode(variant.bytes, JpegDecodeScale::Full);
      const Outcome eighth = Decode(variant.bytes, JpegDecodeScale::Eighth);
      ++compared;
      if (full.result == JpegDecodeResult::Decoded) {
        ++accepted;
        if (IsThumbnailSize(settings, full.width, full.height)) ++thumbnails;
      } else {
        ++refused;
      }
      if (!(full == eighth)) {
        ++differing;
        std::printf("DIFFERS %s, %s: full %s %dx%d, eighth %s %dx%d\n", paths[i].c_str(),
                    variant.label.c_str(), Name(full.result), full.width, full.height,
                    Name(eighth.result), eighth.width, eighth.height);
      }
    }
  }
  size_t bytes = 0;
  for (const Bytes& picture : pictures) bytes += picture.size();
  const double full = SecondsFor(pictures, JpegDecodeScale::Full);
  const double eighth = SecondsFor(pictures, JpegDecodeScale::Eighth);
  std::printf(
      "pictures: %zu (%.1f MiB); outcomes compared: %ld (decoded %ld, of them thumbnail-sized %ld; "
      "refused %ld); differing: %ld\n",
      pictures.size(), bytes / 1048576.0, compared, accepted, thumbnails, refused, differing);
  std::printf(
      "undamaged pictures, best of 3: full %.3f s (%.0f MB/s), eighth %.3f s (%.0f MB/s), "
      "eighth/full %.2f\n",
      full, bytes / full / 1e6, eighth, bytes / eighth / 1e6, eighth / full);
  return differing ? 1 : 0;
}
