/*
 * Classifies a sector by asking only the formats whose lead byte matches its first byte, returning
 * the first non-provisional code the rule set admits, else the first provisional one, else no
 * type.
 */
#include "carvers/classifier.h"

#include "carvers/format_table.h"

namespace snapsalvage {

FileTypeCode ClassifySector(const uint8_t* sector, RuleSet rules) {
  FileTypeCode provisional = kNoType;
  for (const FileFormat* format : FormatsLeadingWith(sector[0])) {
    const FileTypeCode code = format->recognise(sector);
    if (code == kNoType) continue;
    // kNotAFile from any format ends the search with no type.
    if (code == kNotAFile) return kNoType;
    if (const TypeCodeRole* role = RoleOf(code); !Includes(rules, role->recognisedFrom)) {
      if (role->before == kNotAFile) return kNoType;
      continue;
    }
    if (!format->provisional) return code;
    if (provisional == kNoType) provisional = code;
  }
  return provisional;
}

}  // namespace snapsalvage
