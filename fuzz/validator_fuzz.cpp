// The validator's answer for any request: the first byte picks the kind (one
// of the decoders, or one it does not know), the rest is the file. Whatever
// the bytes, a decoder answers 0, 1 or 3 (damaged); a decoder that crashes or hangs here
// would end the validator process in a rescue, which is what the process
// is for, and is worth knowing of all the same.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "validator/decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kKinds[] = {"gif", "webp", "heif", "pdf", "media", "png"};
  const std::optional<snapsalvage::DecoderKind> kind =
      snapsalvage::DecoderKindNamed(kKinds[data[0] % 6]);
  if (!kind) return 0;  // answered 2 before any decoder sees it
  const std::vector<char> bytes(data + 1, data + size);
  const int answer = snapsalvage::ValidatorExitCode(*kind, bytes);
  if (answer != 0 && answer != 1 && answer != 3) std::abort();
  return 0;
}
