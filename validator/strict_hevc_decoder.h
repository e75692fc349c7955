#pragma once

namespace snapsalvage {

// Puts an HEVC decoder ahead of libheif's own for every later decode in this
// process: the same libde265, asked afterwards whether the coded data made
// sense. libheif's own plugin never asks, so a picture whose data is garbled
// decodes to a picture of garbage without a word; here it fails to decode.
// Safe to call more than once.
void UseStrictHevcDecoder();

}  // namespace snapsalvage
