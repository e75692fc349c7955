#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/file_type_code.h"

namespace snapsalvage {

// Decides from the first 512 bytes of a sector whether a file of a known kind
// starts there, asking every format of the table in its order. A code the
// rule set does not know yet is no answer: the later formats are asked, as
// they always were under the classic rules. Pure: no state, no I/O, no
// allocation; it runs once for every cluster of a scan.
FileTypeCode ClassifySector(const uint8_t* sector, RuleSet rules = RuleSet::Classic);

}  // namespace snapsalvage
