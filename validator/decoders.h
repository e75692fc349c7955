#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "validator/decoder_kind.h"

namespace snapsalvage {

// The validator's answer for one file of `kind`: 0 when its decoder accepted
// it, 1 when the decoder refused it, 3 when it decoded to its end through
// data the decoder found corrupt (a decoding warning, a packet marked
// corrupt, a checksum that failed).
int ValidatorExitCode(DecoderKind kind, const std::vector<char>& bytes);

// Whether `kind`'s decoder reads its file from a file open for reading
// rather than from memory: the kinds whose files run to hundreds of
// megabytes.
bool ReadsFromFile(DecoderKind kind);

// Reads `count` bytes at offset `from` of the file open as `fd` (a spool);
// false when it gives back fewer.
bool ReadSpooled(int fd, void* into, int64_t count, int64_t from);

// The same answer for the `size` bytes at the start of the file open as
// `fd`, for a kind that ReadsFromFile; 2 as well when the file would not
// read back.
int ValidatorExitCode(DecoderKind kind, int fd, int64_t size);

}  // namespace snapsalvage
