#pragma once

#include "scan/scan_context.h"

namespace snapsalvage {

// After the passes, under the extended rules: every damaged JPEG the output
// step kept aside (ScanContext::brokenPictures) is looked for in pieces over
// the sectors no sound file took. On a used card a photo often runs until
// the clusters of an older file, and goes on after them; every file in one
// piece has its sectors by now, so what continues the photo lies in what is
// left. Each guess is decoded from the photo's start: a continuation is kept
// only when the whole picture then decodes without a warning and ends where
// its end marker lies. A picture so rebuilt is written with one byte run per
// piece and marked decoded; one that is not is written as its part that
// decodes (scan/keep_file.h). With `search` false (a rescue stopped by the
// user) every one is written as its part at once.
void ReassembleBrokenPictures(ScanContext& context, bool search);

}  // namespace snapsalvage
