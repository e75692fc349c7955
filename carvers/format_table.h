#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "scan/file_format.h"

namespace snapsalvage {

// Every format the program knows, in the order the classifier asks them:
// where a sector carries two signatures, the earlier format wins.
std::span<const FileFormat* const> AllFormats();

// The formats that may recognise a sector beginning with `leadByte`, in the
// table's order.
std::span<const FileFormat* const> FormatsLeadingWith(uint8_t leadByte);

// The format that recognises a type code, and what a rescue does with the
// code; null for a code no format gives.
const FileFormat* FormatOf(FileTypeCode code);
const TypeCodeRole* RoleOf(FileTypeCode code);
// The code's carver, whichever pass runs it; null for a code recognised only.
CarveFunction CarverFor(FileTypeCode code);

// The 512 bytes the classifier reads of a code's sample first sector.
std::array<uint8_t, 512> SampleSectorOf(const TypeCodeRole& role);

}  // namespace snapsalvage
