#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "scan/carve_result.h"
#include "scan/file_type_code.h"
#include "settings/scan_settings.h"

namespace snapsalvage {

struct ScanContext;

// Rebuilds the file whose start the classifier found at a device offset.
using CarveFunction = CarveResult (*)(ScanContext& context, int64_t startOffset);

// The format's test of a sector's first bytes: the type code it recognises,
// kNoType when the sector is not its own, or kNotAFile when the sector bears
// its signature but cannot start a file (no later test is asked then).
using SignatureTest = FileTypeCode (*)(const uint8_t* sector);

// When a rescue carves a type code: most in the first recovery pass; the
// weakest evidence only in a second one, over what every other file left.
enum class CarvePass : uint8_t { Recognised, First, Second };

// Samples hold NUL bytes: they are written as "..."sv.
using std::string_view_literals::operator""sv;

// Bytes at an offset of a sample first sector.
struct SampleBytes {
  uint16_t at = 0;
  std::string_view bytes;
};

// What a rescue does with one of a format's type codes.
struct TypeCodeRole {
  FileTypeCode code = kNoType;
  CarveFunction carve = nullptr;  // null while the code is recognised only
  CarvePass pass = CarvePass::Recognised;
  // How much a start of this code says about where clusters begin: a packet
  // inside a stream sits anywhere and says nothing.
  float phaseWeight = 1.0f;
  // From which rule set on the classifier answers this code (before, the
  // sector is not this format's: the later tests are asked), and from which
  // one on its carver runs (before, the code is recognised only).
  RuleSet recognisedFrom = RuleSet::Classic;
  RuleSet carvedFrom = RuleSet::Classic;
  // The classifier's answer under the rule sets before `recognisedFrom`:
  // kNoType asks the later formats, kNotAFile stops, as each did before
  // the code was known.
  FileTypeCode before = kNoType;
  // A first sector of a file of this code: these bytes over a sector of
  // `sampleFill`. The format's signature test answers the code for it; the
  // table's tests and the fuzz seeds start from it.
  std::span<const SampleBytes> sample = {};
  uint8_t sampleFill = ' ';
};

// Everything the program knows of one format, exported by its carver file
// and listed once, in the classifier's order, by carvers/format_table.
struct FileFormat {
  const char* name = "";
  SignatureTest recognise = nullptr;
  // The first bytes a sector of its can begin with; empty: any. The
  // classifier asks a format only about sectors that begin so, which keeps
  // it to a few tests a sector (a test holds each list against its test).
  std::string_view leadBytes = {};
  // A provisional answer stands only when no later format answers.
  bool provisional = false;
  std::span<const TypeCodeRole> codes = {};
  // The extensions its rescued files get, as the README lists them.
  std::span<const char* const> extensions = {};
  // The type box that chooses it (settings/type_choices.h); 0 for a format
  // rescued whatever is chosen (containers, whose walks also keep their
  // sectors from being mistaken for pictures').
  uint32_t typeBit = 0;
  // The carver file that defines it, taken where the descriptor is written;
  // its tests are tests/<that file's name>_test.cpp.
  const char* definedIn = __builtin_FILE();
};

}  // namespace snapsalvage
