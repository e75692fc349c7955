#pragma once

#include <cstddef>

namespace snapsalvage {

// What qpdf's own check does but for a linearized file's hint tables: every
// object parsed, every stream decoded, the document written again. Any
// repair qpdf had to make (a rebuilt cross-reference table, a stream cut
// short) is a warning, and a document that needed one is not proved. The
// hint tables only speed up a viewer's first page, every viewer opens a
// file whose tables are wrong, and qpdf's reading of damaged ones can take
// gigabytes and minutes (3 KB took 2 GB and 26 s): the validator's limits
// would end that check and the document would be lost.
bool ChecksAsPdf(const char* data, size_t size);

}  // namespace snapsalvage
