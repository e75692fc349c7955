#pragma once

#include <cstdint>

namespace snapsalvage {

// Why a carver gave a candidate up. A forensic user reads these counts to
// tell a card of thumbnails from a card of damaged photos.
enum class Refusal : uint8_t {
  None = 0,          // the file was kept
  Signature,         // the start does not carry the format's signature
  FirstSectorTaken,  // an earlier file owns the start sector
  Unreadable,        // the start sector could not be read
  Truncated,         // the scan range or the source ended inside the file
  StructureBroken,   // the walk met something the format does not allow
  TooLarge,          // over what the rules accept for the format
  ValidationFailed,  // the decoder refused it
  Thumbnail,         // a picture of a thumbnail's size, left to its parent
  DecoderFailed,     // the decoder crashed, hung or ran out of memory on it
};
inline constexpr int kRefusalKinds = 10;

// How a kept file proved itself: by decoding, or by its structure alone; or
// what its decoder found wrong with it: corrupt data in the file as found
// (Damaged), or in what followed the part kept (Partial: the file was cut
// where its data stopped decoding).
enum class Verdict : uint8_t { None = 0, Decoded, Structure, Damaged, Partial };

// What one carver call did with its candidate.
struct CarveResult {
  Refusal refusal = Refusal::None;
  Verdict verdict = Verdict::None;
  int64_t length = 0;  // of the kept file

  bool Kept() const { return refusal == Refusal::None; }
  static constexpr CarveResult Accepted(int64_t length, Verdict verdict = Verdict::None) {
    return {Refusal::None, verdict, length};
  }
  static constexpr CarveResult Refused(Refusal why) { return {why, Verdict::None, 0}; }
};

}  // namespace snapsalvage
