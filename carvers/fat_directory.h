#pragma once

#include <cstdint>

#include "scan/file_format.h"

namespace snapsalvage {

// A cluster of a FAT directory is no file, but no file starts or runs in it
// either: the recovery pass reserves the cluster of every one it recognises.
extern const FileFormat kFatDirectoryFileFormat;

// A byte allowed in a FAT short name.
bool IsShortNameChar(uint8_t byte);

}  // namespace snapsalvage
