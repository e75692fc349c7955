// The validator process: decodes one file with a decoder the extended rules
// add and answers by its exit status, 0 when the file decoded, 1 when the
// decoder refused it, 2 when the request itself was wrong. It runs apart
// from the rescue, under limits its parent sets, so that a decoder that
// crashes or hangs on damaged data ends this process only.
//   snapsalvage-validate KIND < FILE
#include <cstdio>
#include <string>
#include <vector>

#include "validator/decoders.h"

namespace {

std::vector<char> ReadAll(FILE* in) {
  std::vector<char> bytes;
  char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return snapsalvage::ValidatorExitCode(argv[1], ReadAll(stdin));
}
