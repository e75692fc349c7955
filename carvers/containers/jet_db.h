#pragma once

#include "scan/file_format.h"

namespace snapsalvage {

// Access (Jet) databases are recognised, so that their starts count among the
// candidates, but not rescued.
extern const FileFormat kJetDbFileFormat;

}  // namespace snapsalvage
