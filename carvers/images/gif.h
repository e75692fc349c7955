#pragma once

#include "scan/file_format.h"

namespace snapsalvage {

// GIF 89a pictures are recognised, so that their starts count among the
// candidates and vote for the cluster phase, but not rescued.
extern const FileFormat kGifFileFormat;

}  // namespace snapsalvage
