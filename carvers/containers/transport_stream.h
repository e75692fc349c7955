#pragma once

#include "scan/file_format.h"

namespace snapsalvage {

// MPEG transport streams, plain (188-byte packets) and timestamped (192-byte
// packets, as AVCHD cameras write them), are recognised but not rescued.
extern const FileFormat kTransportStreamFileFormat;

}  // namespace snapsalvage
