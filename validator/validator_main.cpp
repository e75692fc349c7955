// The validator process: decodes one file with a decoder the extended rules
// add and answers by its exit status, 0 when the file decoded, 1 when the
// decoder refused it, 2 when the request itself was wrong, 3 when it
// decoded to its end through data the decoder found corrupt. It runs apart
// from the rescue, under limits its parent sets, so that a decoder that
// crashes or hangs on damaged data ends this process only.
//   snapsalvage-validate KIND < FILE
// With --serve it answers file after file over its standard input, a
// socket: each request "KIND SIZE\n" and the bytes, each answer one byte of
// those four values ('0', '1', '2', '3'), until the socket closes. A video's
// bytes wait in a temporary file, not in memory, while it is demuxed. The
// request "ping 0\n" is answered 'P': the parent's check, at the start of a
// run, that this program runs and speaks this protocol.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

bool WriteAt(int fd, const char* from, size_t count, off_t at) {
  while (count > 0) {
    const ssize_t n = pwrite(fd, from, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    at += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// A file no other process can open and that is gone once closed, in the
// temporary folder; -1 when none can be made there.
int OpenSpool() {
  const char* named = std::getenv("TMPDIR");
  for (const std::string& folder : {std::string(named ? named : ""), std::string("/tmp")}) {
    if (folder.empty()) continue;
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A filesystem without unnamed files: a named one, unlinked at once.
    std::string name = folder + "/snapsalvage-validate-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      unlink(name.c_str());
      return fd;
    }
  }
  return -1;
}

enum class Received { Spooled, InMemory, Lost };

// A request's `size` bytes from the socket into `spool`, a slice at a time,
// so that a video of hundreds of megabytes costs this process one slice.
// Should the spool stop taking them (its disk full), they go on in
// `memory`, with those it had taken read back, as the other kinds' do.
Received ReceiveIntoSpool(int spool, size_t size, std::vector<char>& memory) {
  constexpr size_t kSliceBytes = size_t{1} << 20;
  static std::vector<char> slice(kSliceBytes);
  size_t done = 0;
  while (done < size) {
    const size_t count = std::min(kSliceBytes, size - done);
    if (!ReadExactly(STDIN_FILENO, slice.data(), count)) return Received::Lost;
    if (!WriteAt(spool, slice.data(), count, static_cast<off_t>(done))) {
      memory.resize(size);
      if (!snapsalvage::ReadSpooled(spool, memory.data(), static_cast<int64_t>(done), 0))
        return Received::Lost;
      std::memcpy(memory.data() + done, slice.data(), count);
      done += count;
      return ReadExactly(STDIN_FILENO, memory.data() + done, size - done) ? Received::InMemory
                                                                          : Received::Lost;
    }
    done += count;
  }
  return Received::Spooled;
}

// For the tests of what a rescue does when its decoder fails, and for
// nothing else: with SNAPSALVAGE_TEST_VALIDATOR_FAULTS naming a folder, each
// file received takes the first entry of that folder by name away, and an
// entry named "crash..." kills this process before it answers, one named
// "hang..." leaves it without an answer. The folder's entries are shared by
// every validator process, so a test says how many requests fail, and how.
void InjectTestFault() {
  const char* folder = std::getenv("SNAPSALVAGE_TEST_VALIDATOR_FAULTS");
  if (!folder || !*folder) return;
  dirent** entries = nullptr;
  const int count = scandir(
      folder, &entries, [](const dirent* e) { return e->d_name[0] != '.' ? 1 : 0; }, alphasort);
  std::string taken;
  for (int i = 0; i < count; ++i) {
    const std::string name = entries[i]->d_name;
    // Another process may take the same entry: only the one whose unlink
    // succeeds has it.
    if (taken.empty() && unlink((std::string(folder) + "/" + name).c_str()) == 0) taken = name;
    std::free(entries[i]);
  }
  std::free(entries);
  if (taken.rfind("crash", 0) == 0) raise(SIGKILL);
  if (taken.rfind("hang", 0) == 0)
    for (;;) pause();
}

// Requests until the parent closes the socket (0) or sends one that does not
// parse or does not arrive whole (2).
int Serve() {
  // A limit on file sizes inherited from whoever started the rescue: a
  // spool past it fails its write, and the bytes go on in memory, where the
  // signal would end the process.
  signal(SIGXFSZ, SIG_IGN);
  int spool = -1;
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
    const std::optional<snapsalvage::DecoderKind> kind =
        snapsalvage::DecoderKindNamed(std::string_view(header).substr(0, space));
    if (header == "ping 0") {
      if (write(STDIN_FILENO, "P", 1) != 1) return 2;
      continue;
    }
    std::vector<char> bytes;
    int code = 2;
    if (kind && snapsalvage::ReadsFromFile(*kind) && (spool >= 0 || (spool = OpenSpool()) >= 0)) {
      const Received received = ReceiveIntoSpool(spool, size, bytes);
      if (received == Received::Lost) return 2;
      code = received == Received::Spooled
                 ? snapsalvage::ValidatorExitCode(*kind, spool, static_cast<int64_t>(size))
                 : snapsalvage::ValidatorExitCode(*kind, bytes);
    } else {
      // The pictures and documents are read whole, as their decoders want
      // them in one buffer, and are small: a few megabytes, where a video
      // runs to hundreds. A video with no spool to go to is read whole too.
      bytes.resize(size);
      if (!ReadExactly(STDIN_FILENO, bytes.data(), bytes.size())) return 2;
      // A kind it does not know is read all the same, so that the next
      // request starts where this one ends.
      if (kind) code = snapsalvage::ValidatorExitCode(*kind, bytes);
    }
    InjectTestFault();
    const char answer = static_cast<char>('0' + code);
    if (write(STDIN_FILENO, &answer, 1) != 1) return 2;
    // What a decoder freed, given back while the next request is awaited:
    // the decoders' worker threads leave it in arenas of their own, where
    // over a rescue of thousands of pictures it would add up to the largest
    // picture's needs on every thread at once.
    bytes = {};
    malloc_trim(0);
    // The spool's disk space back while the next request is awaited; one
    // that will not shrink is replaced.
    if (spool >= 0 && ftruncate(spool, 0) != 0) {
      close(spool);
      spool = -1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::string(argv[1]) == "--serve") return Serve();
  const std::optional<snapsalvage::DecoderKind> kind = snapsalvage::DecoderKindNamed(argv[1]);
  return kind ? snapsalvage::ValidatorExitCode(*kind, ReadAll(stdin)) : 2;
}
