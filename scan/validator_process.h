#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "validator/decoder_kind.h"

namespace snapsalvage {

class FileBytes;

// What the validator process said of one file.
enum class ValidatorAnswer {
  Decoded,  // its decoder accepted the file
  Refused,  // its decoder refused it
  Damaged,  // it decoded to its end, through data its decoder found corrupt
  // The decoder crashed or ran out of its limits or its time, in a fresh
  // process too; or the file did not read whole.
  Failed,
  Unavailable,  // no validator program to run
};

// Has the validator program (snapsalvage-validate, beside the executable or
// in the installed helpers' folder, or where SNAPSALVAGE_VALIDATOR names it)
// decode one file, in a process of its own with limits on memory and
// processor time, and waits at most `seconds` for its answer. The process
// serves file after file; one that crashed or overran its time is replaced,
// and the file tried once more in the new one. All this as the decoders the
// extended rules add have crashed on damaged data before, and a rescue feeds
// them damaged data for hours. The process ends with this one.
ValidatorAnswer ValidateInProcess(DecoderKind kind, std::span<const uint8_t> bytes,
                                  int seconds = 10);

// The same for a file read slice by slice as it is sent, so that a video of
// hundreds of megabytes is never whole in this process. The time spent
// reading `file` does not count against `seconds`: those are the decoder's.
// A read that fails proves nothing either way: the answer is Failed.
ValidatorAnswer ValidateInProcess(DecoderKind kind, FileBytes& file, int seconds = 10);

// The same request under any name, as it goes over the wire: a name no
// decoder answers to is refused by the validator as not understood, which
// the scan takes as Failed. For a caller that checks the protocol itself.
ValidatorAnswer AskValidator(std::string_view wireName, FileBytes& file, int seconds = 10);

// Why the validator program cannot serve a rescue, or "" when it can: it is
// started as the checks start it and asked only to greet, so that a program
// missing, broken or of another version stops the extended rules before the
// scan rather than costing it file after file. The reason names the program
// and what became of it; `seconds` bound the wait for the greeting.
std::string ValidatorStartProblem(int seconds = 10);

}  // namespace snapsalvage
