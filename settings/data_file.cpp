/*
 * Reads the settings inputs and finds the program's folders. Files come in through
 * ReadFileToStream as a MemoryStream. The data file then passes through Inflate and is walked
 * string by string with ReadNulString, and its 21st string is cut by SplitLines and TrimText into
 * three values. An .ini's first line is parsed as an integer. Folder lookups start from
 * /proc/self/exe and prefer the executable's own folder over an install-relative one.
 */
#include "settings/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace snapsalvage {

// At or past the end it returns an empty string and leaves the position alone, so calls on an
// exhausted stream keep returning empty strings.
std::string ReadNulString(MemoryStream& stream) {
  const size_t size = stream.bytes.size();
  if (stream.position >= size) return {};
  const uint8_t* begin = stream.bytes.data() + stream.position;
  const void* zero = std::memchr(begin, 0, size - stream.position);
  const size_t n = zero ? static_cast<const uint8_t*>(zero) - begin : size - stream.position;
  // Past the terminator; a string cut by the stream's end leaves the position
  // one beyond the end, which reads as "no more strings".
  stream.position += n + 1;
  return std::string(reinterpret_cast<const char*>(begin), n);
}

namespace {

// Reads everything from an open descriptor; false on any read error.
bool ReadAll(int fd, std::vector<uint8_t>& out) {
  // A read that ends early, returning 0 before the size taken from lseek is filled, counts as
  // failure; EINTR is retried.
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
  out.assign(static_cast<size_t>(size), 0);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = read(fd, out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Inflates in 64 KiB steps, trimming out back to what each step produced. Only a stream that
// reaches its end returns true; a truncated input stops on Z_BUF_ERROR with no input left, and a
// corrupt one stops on its error code.
bool Inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  int rc = Z_OK;
  while (rc == Z_OK) {
    const size_t used = out.size();
    out.resize(used + 65536);
    z.next_out = out.data() + used;
    z.avail_out = 65536;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(used + (65536 - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated stream
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

bool ReadFileToStream(const std::string& path, MemoryStream& stream) {
  int fd = -1;
  // One open plus ten retries, so at most about one second of waiting; any error other than
  // ENOENT, a permission error included, is retried.
  for (int attempt = 0; attempt < 11; ++attempt) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno == ENOENT) return false;  // waiting cannot make a missing file appear
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) return false;
  struct stat st {};
  // A directory can open read-only, so it is refused here before reading; the position is reset
  // even when reading fails.
  const bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && ReadAll(fd, stream.bytes);
  close(fd);
  stream.position = 0;
  return ok;
}

// Each separator ends a line, so "a\r\n\nb" gives "a", "", "b", while a final separator adds no
// empty line after it.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Every byte at or below the space counts as blank, tabs and line ends included; an all-blank text
// gives an empty string.
std::string TrimText(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

bool ParseDataFile(const std::vector<uint8_t>& compressed, DataFileValues& values) {
  MemoryStream stream;
  if (!Inflate(compressed, stream.bytes)) return false;
  // With fewer than 21 strings the 21st read returns empty, SplitLines yields nothing and the size
  // check below fails.
  for (int i = 0; i < 20; ++i) ReadNulString(stream);
  const std::vector<std::string> lines = SplitLines(ReadNulString(stream));
  if (lines.size() < 4) return false;
  values.captionPrefix = TrimText(lines[0]);
  values.statusText = TrimText(lines[2]);
  values.linkTarget = TrimText(lines[3]);
  return true;
}

bool LoadDataFile(const std::string& path, DataFileValues& values) {
  MemoryStream file;
  return ReadFileToStream(path, file) && ParseDataFile(file.bytes, values);
}

// strtoll must consume the whole trimmed line, so "12 px" gives -1; so do values past long long
// (ERANGE) or outside 32 bits.
int32_t ReadIniInteger(const std::string& path) {
  MemoryStream file;
  if (!ReadFileToStream(path, file)) return -1;
  const std::vector<std::string> lines =
      SplitLines(std::string(file.bytes.begin(), file.bytes.end()));
  if (lines.empty()) return -1;
  const std::string text = TrimText(lines[0]);
  if (text.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

std::string ExecutableFolder() {
  char buffer[PATH_MAX];
  // readlink leaves the buffer unterminated, so its returned length builds the string; everything
  // through the last '/' is kept.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "./";
  std::string path(buffer, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// Where an install puts the data file and the helper programs, relative to
// the programs' own folder; the build passes the ones its install rules use.
#ifndef SNAPSALVAGE_DATA_FROM_BIN
#define SNAPSALVAGE_DATA_FROM_BIN "../share/snapsalvage"
#endif
#ifndef SNAPSALVAGE_HELPERS_FROM_BIN
#define SNAPSALVAGE_HELPERS_FROM_BIN "../libexec/snapsalvage"
#endif

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first of the executable's folder and the installed one that holds name.
std::string FolderHolding(const std::string& executableFolder, const char* installed,
                          const std::string& name) {
  // When neither place holds name, the executable's folder is returned anyway.
  if (IsRegularFile(executableFolder + name)) return executableFolder;
  const std::string other = executableFolder + installed + "/";
  if (IsRegularFile(other + name)) return other;
  return executableFolder;
}

}  // namespace

std::string DataFolderFor(const std::string& executableFolder) {
  return FolderHolding(executableFolder, SNAPSALVAGE_DATA_FROM_BIN, kDataFileName);
}

std::string DataFolder() {
  return DataFolderFor(ExecutableFolder());
}

std::string HelperProgramPathFor(const std::string& executableFolder, const std::string& name) {
  return FolderHolding(executableFolder, SNAPSALVAGE_HELPERS_FROM_BIN, name) + name;
}

std::string DefaultOutputFolder(const std::string& executableFolder,
                                const std::string& picturesFolder) {
  // Root may write anywhere: an installed program's folder is told apart by
  // its data file lying in the install's data folder, not by its rights.
  const bool ownCopy = DataFolderFor(executableFolder) == executableFolder &&
                       access(executableFolder.c_str(), W_OK) == 0;
  if (ownCopy || picturesFolder.empty()) return executableFolder;
  // Otherwise a subfolder of Pictures: "/tmp/Pictures" gets a '/' added and becomes
  // "/tmp/Pictures/Snapsalvage rescued/".
  std::string folder = picturesFolder;
  if (folder.back() != '/') folder += '/';
  return folder + kPicturesSubfolder + "/";
}

std::string HelperProgramPath(const std::string& name) {
  return HelperProgramPathFor(ExecutableFolder(), name);
}

}  // namespace snapsalvage
