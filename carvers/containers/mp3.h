#pragma once

#include "scan/file_format.h"

namespace snapsalvage {

// Audio with an ID3 tag is recognised, so that its starts count among the
// candidates, but not rescued.
extern const FileFormat kId3AudioFileFormat;

}  // namespace snapsalvage
