#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace snapsalvage {

// A byte buffer with a read position, as the data file and .ini readers use it.
struct MemoryStream {
  std::vector<uint8_t> bytes;
  size_t position = 0;
};

inline constexpr const char* kDataFileName = "Snapsalvage.dll";
inline constexpr const char* kThumbSizeFileName = "ThumbSiz.ini";
inline constexpr const char* kThumbSpacingFileName = "ThumbSpc.ini";

// The values the data file carries for the window, each trimmed.
struct DataFileValues {
  std::string captionPrefix;
  std::string statusText;
  std::string linkTarget;
};

// Reads one NUL-terminated string and moves past its terminator.
std::string ReadNulString(MemoryStream& stream);

// Reads a whole file; retries a failed open 10 times, 100 ms apart, because
// another program may hold the file for a moment.
bool ReadFileToStream(const std::string& path, MemoryStream& stream);

// Splits a text into lines at CR LF, LF or CR.
std::vector<std::string> SplitLines(const std::string& text);
// Trims blanks and control characters from both ends.
std::string TrimText(const std::string& text);

// The data file is one zlib stream of NUL-terminated strings; the 21st holds
// the caption prefix, an unused line, the status text and the link target.
bool LoadDataFile(const std::string& path, DataFileValues& values);
// The same, over the data file's raw (compressed) bytes.
bool ParseDataFile(const std::vector<uint8_t>& compressed, DataFileValues& values);

// The first line of an optional .ini as a decimal integer; -1 when the file is
// missing or empty or the line is not an integer.
int32_t ReadIniInteger(const std::string& path);

// The folder of the running executable, with a trailing '/'.
std::string ExecutableFolder();

}  // namespace snapsalvage
