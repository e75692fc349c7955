#pragma once

#include <cstddef>

namespace snapsalvage {

// What qpdf's own check does: every object parsed, every stream decoded,
// a linearized file's hint tables held against its pages. Any repair qpdf
// had to make (a rebuilt cross-reference table, a stream cut short) is a
// warning, and a document that needed one is not proved.
bool ChecksAsPdf(const char* data, size_t size);

}  // namespace snapsalvage
