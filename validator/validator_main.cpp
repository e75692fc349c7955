// The validator process: decodes one file with a decoder the extended rules
// add and answers by its exit status, 0 when the file decoded, 1 when the
// decoder refused it, 2 when the request itself was wrong. It runs apart
// from the rescue, under limits its parent sets, so that a decoder that
// crashes or hangs on damaged data ends this process only.
//   snapsalvage-validate KIND < FILE
// With --serve it answers file after file over its standard input, a
// socket: each request "KIND SIZE\n" and the bytes, each answer one byte of
// those three values ('0', '1', '2'), until the socket closes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

bool ReadExactly(int fd, char* into, size_t count) {
  while (count > 0) {
    const ssize_t n = read(fd, into, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Requests until the parent closes the socket (0) or sends one that does not
// parse (2).
int Serve() {
  for (;;) {
    std::string header;
    char c = 0;
    while (header.size() < 64) {
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return header.empty() ? 0 : 2;
      if (c == '\n') break;
      header += c;
    }
    const size_t space = header.find(' ');
    if (c != '\n' || space == std::string::npos) return 2;
    char* end = nullptr;
    const unsigned long long size = std::strtoull(header.c_str() + space + 1, &end, 10);
    if (end == header.c_str() + space + 1 || *end != '\0') return 2;
    std::vector<char> bytes(size);
    if (!ReadExactly(STDIN_FILENO, bytes.data(), bytes.size())) return 2;
    const char answer =
        static_cast<char>('0' + snapsalvage::ValidatorExitCode(header.substr(0, space), bytes));
    if (write(STDIN_FILENO, &answer, 1) != 1) return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::string(argv[1]) == "--serve") return Serve();
  return snapsalvage::ValidatorExitCode(argv[1], ReadAll(stdin));
}
