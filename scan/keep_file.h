#pragma once

#include "scan/carve_result.h"
#include "scan/found_file.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// The output step every carver ends with: proves the file as `file.proof`
// says, writes what passes to the output folder (named after its start),
// gives it its shooting time and records it with one byte run per extent,
// marked cut short, or decoded when its proof decoded it whole.
//  - Structure, WalkDecoded, Preview: written at once; the answer carries
//    the verdict the proof gives.
//  - Decoder: the validator process decodes it, at most `decoderSeconds`;
//    written whatever it says (decoded, damaged or structure) unless the
//    decoder crashed or hung, which refuses it (DecoderFailed).
//  - Check: written only when `check` passes, marked decoded unless cut
//    short; a check that fails at once refuses it (ValidationFailed). A
//    file the check finds damaged is written as found and marked damaged
//    under the classic rules, and under the extended rules cut before the
//    cluster where its data stopped decoding (partial) into the output's
//    damaged folder.
// Damaged files are counted apart from the rescued ones.
// Checks read the file again from the source, slice by slice, and with
// background checks (scan/background_checks.h) run beside the scan: the
// file is then accepted at once and the verdict reaches only the report.
// A file the folder would not take is counted among the failed writes and
// still accepted: its sectors are its own.
CarveResult KeepFile(ScanContext& context, const FoundFile& file);

// Writes what of a broken picture (see BrokenPicture) the classic way allows:
// its part before the cluster where its data stopped decoding, into the
// damaged folder. False when that part would show nothing.
bool WritePartOf(ScanContext& context, const BrokenPicture& picture);

// The write of a file a step checked itself, as `answer` allows (see Check
// above). False when nothing of it was written.
bool WriteChecked(ScanContext& context, const FoundFile& file, const CheckAnswer& answer);

// The write alone, for a step that proved the file itself: from `file.bytes`
// when it has them, else read again along its extents, recorded with
// `verdict` (a file cut short is never decoded). False when the file was
// not written whole (then nothing of it stays).
bool WriteFoundFile(ScanContext& context, const FoundFile& file, Verdict verdict);

}  // namespace snapsalvage
