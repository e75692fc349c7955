#pragma once

#include <cstdint>

#include "scan/file_type_code.h"
#include "scan/scan_context.h"

namespace snapsalvage {

using CarverFunction = void (*)(ScanContext& context, int64_t startOffset);

// The carver of a type code in the first recovery pass; null for codes that
// are not carved there (recognised only, carved in the second pass, or whose
// carver is not part of this build).
CarverFunction CarverFor(FileTypeCode code);

}  // namespace snapsalvage
