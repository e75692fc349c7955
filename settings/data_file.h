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

// The folder holding the data file (and the .ini files beside it), with a
// trailing '/': beside the executable when it is there (the build tree, an
// unpacked copy), else the install prefix's data folder next to the
// executable's; beside the executable again when neither has it, so that the
// error names the first place looked.
std::string DataFolder();
std::string DataFolderFor(const std::string& executableFolder);

// The path of a helper program the front ends start: beside the executable
// first, else in the install prefix's folder for programs no user runs.
std::string HelperProgramPath(const std::string& name);
std::string HelperProgramPathFor(const std::string& executableFolder, const std::string& name);

inline constexpr const char* kPicturesSubfolder = "Snapsalvage rescued";

// Where rescued files go unless the user picks a folder, with a trailing '/':
// the executable's folder when it can be written to and is not an install
// (whose data file lies in the data folder), as the build tree; else a folder
// of its own in the user's Pictures folder, which the caller makes when a
// rescue starts. An empty picturesFolder keeps the executable's.
std::string DefaultOutputFolder(const std::string& executableFolder,
                                const std::string& picturesFolder);

}  // namespace snapsalvage
