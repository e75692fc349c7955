#pragma once

#include <string>
#include <vector>

namespace snapsalvage {

// The validator's answer for one file of `kind` ("gif", "webp", "heif", "pdf",
// "media" for Matroska, FLAC and Ogg):
// 0 when its decoder accepted it, 1 when the decoder refused it, 2 when the
// kind is not one it knows.
int ValidatorExitCode(const std::string& kind, const std::vector<char>& bytes);

}  // namespace snapsalvage
