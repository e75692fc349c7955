// Writes the program's data file: one zlib stream of NUL-terminated strings,
// of which the 21st carries the caption prefix, an unused line, the status
// text and the link target.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_data_file OUTPUT\n");
    return 2;
  }
  std::string content;
  for (int i = 1; i <= 20; ++i) content += "snapsalvage-" + std::to_string(i) + '\0';
  // Empty lines keep the built-in caption and the translated status line;
  // there is no help link to offer.
  content += std::string("\r\n\r\n\r\n\r\n") + '\0';
  uLongf size = compressBound(content.size());
  std::vector<Bytef> packed(size);
  if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(content.data()),
                content.size(), Z_BEST_COMPRESSION) != Z_OK)
    return 1;
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(packed.data(), 1, size, out) == size;
  return (std::fclose(out) == 0 && ok) ? 0 : 1;
}
