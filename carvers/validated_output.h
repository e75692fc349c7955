#pragma once

#include <cstdint>
#include <span>

#include "scan/carve_result.h"
#include "scan/scan_context.h"
#include "scan/sector_list.h"
#include "validator/decoder_kind.h"

namespace snapsalvage {

class SectorRun;

// The output step of the files the extended rules prove with a decoder of
// their own: the decoder of `kind` runs in the validator process, at most
// `seconds` a file; a file it accepts is written with the verdict decoded,
// one it refuses (its structure walked complete) with the verdict
// structure. A decoder that crashed or hung proves nothing either way: the
// file is refused and its sectors stay with the structure that claimed them.
// A written file gets its shooting time (none when negative). With
// background checks the decode runs beside the scan, as a JPEG's does, and
// the verdict reaches only the report. `bytes` are the file as the walk read
// it from `sectors`: the check and the write read them again from there,
// slice by slice, so that nothing of the file waits in memory for its check.
CarveResult SaveValidatedFile(ScanContext& context, int64_t startOffset, const char* extension,
                              DecoderKind kind, std::span<const uint8_t> bytes,
                              const SectorList& sectors, double shootingTime = -1.0,
                              int seconds = 10);

// The same for a file whose committed run holds its `length` bytes but
// whose window does not (a walk that claimed its body unread): read again
// from the source first. A file over `cap` bytes, or one a sector of which
// no longer reads, is written from the source with the verdict structure.
CarveResult SaveValidatedRun(ScanContext& context, const SectorRun& run, int64_t length,
                             const char* extension, DecoderKind kind, int64_t cap,
                             int seconds = 10);

}  // namespace snapsalvage
