// Writes the sample first sector of every type code the table knows into a
// folder, and lists them on standard output as "file code carved": the
// seeds each fuzz target starts from for a format come from the format
// itself, so a new format is fuzzed from its own start without a word here.
//   format_samples FOLDER
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "carvers/format_table.h"

using namespace snapsalvage;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: format_samples FOLDER\n");
    return 2;
  }
  for (const FileFormat* format : AllFormats())
    for (const TypeCodeRole& role : format->codes) {
      std::string name = "sample-";
      for (const char* c = format->name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c))
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(*c)))
                    : '-';
      name += "-" + std::to_string(role.code);
      const auto sector = SampleSectorOf(role);
      std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(sector.data()),
                static_cast<std::streamsize>(sector.size()));
      if (!out.flush()) {
        std::fprintf(stderr, "format_samples: cannot write %s\n", name.c_str());
        return 1;
      }
      std::printf("%s %d %d\n", name.c_str(), static_cast<int>(role.code), role.carve ? 1 : 0);
    }
  return 0;
}
