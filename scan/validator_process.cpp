#include "scan/validator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scan/file_bytes.h"
#include "settings/data_file.h"

#if defined(__SANITIZE_ADDRESS__)
#define SNAPSALVAGE_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SNAPSALVAGE_ADDRESS_SANITIZED 1
#endif
#endif
#ifndef SNAPSALVAGE_ADDRESS_SANITIZED
#define SNAPSALVAGE_ADDRESS_SANITIZED 0
#endif

namespace snapsalvage {

namespace {

// A decoder that needs more than this for one picture is not decoding it.
constexpr rlim_t kMemoryLimit = rlim_t{2} << 30;
constexpr const char* kProgramName = "snapsalvage-validate";

std::string ValidatorPath() {
  if (const char* named = std::getenv("SNAPSALVAGE_VALIDATOR"); named && *named) return named;
  return HelperProgramPath(kProgramName);
}

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Hands the bytes over; false when the child stopped taking them or the
// time ran out.
bool SendAll(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) return false;
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One validator process serves file after file, so that a rescue of
// thousands of pictures does not start a process, and load its decoders, for
// each: the request is "KIND SIZE\n" and the bytes, the answer one byte,
// '0' decoded, '1' refused, '2' not a kind it knows. A process that crashes
// or overruns a file's time is killed, that file fails, and the next file
// starts a new one.
class ValidatorServer {
 public:
  ~ValidatorServer() { Stop(); }

  ValidatorAnswer Ask(const std::string& path, const std::string& kind, FileBytes& file,
                      int seconds) {
    const int64_t size = file.Size();
    if (size < 0) return ValidatorAnswer::Failed;
    if (child_ > 0 && (path != path_ || served_ >= kFilesPerProcess)) Stop();
    if (child_ <= 0 && !Start(path, seconds)) return ValidatorAnswer::Unavailable;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    const std::string header = kind + " " + std::to_string(size) + "\n";
    const auto* head = reinterpret_cast<const uint8_t*>(header.data());
    if (!SendAll(fd_, {head, header.size()}, deadline)) return Stop();
    if (size > 0 && slice_.empty()) slice_.resize(kSliceBytes);
    for (int64_t at = 0; at < size;) {
      const int64_t want = std::min<int64_t>(kSliceBytes, size - at);
      // The seconds are the decoder's: a slow source, or one that retries a
      // weak sector, does not eat into them.
      const Clock::time_point reading = Clock::now();
      const int64_t got = file.ReadAt(at, slice_.data(), want);
      deadline += Clock::now() - reading;
      if (got != want || file.Failed()) {
        // The process waits for bytes that will not come and cannot serve
        // the next file; what it would say of part of a file is no verdict.
        Stop();
        return ValidatorAnswer::Failed;
      }
      if (!SendAll(fd_, {slice_.data(), static_cast<size_t>(got)}, deadline)) return Stop();
      at += got;
    }
    char answer = 0;
    if (!ReceiveByte(answer, deadline)) return Stop();
    ++served_;
    switch (answer) {
      case '0':
        return ValidatorAnswer::Decoded;
      case '1':
        return ValidatorAnswer::Refused;
      default:
        return ValidatorAnswer::Failed;
    }
  }

 private:
  // A fresh process bounds what a decoder may have leaked or left behind,
  // and its processor time counts from zero again.
  static constexpr int kFilesPerProcess = 256;
  // What is read of a file and sent at a time, in one buffer kept from file
  // to file: large enough that a source is read in long runs, small beside
  // the videos of hundreds of megabytes that pass through it.
  static constexpr int64_t kSliceBytes = int64_t{1} << 20;

  bool Start(const std::string& path, int seconds) {
    // The child's environment, made before the fork: a sanitized build's
    // validator must not turn the toolkit's leaks at exit into an answer.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
      if (!SNAPSALVAGE_ADDRESS_SANITIZED || std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0)
        environment.emplace_back(*variable);
    if (SNAPSALVAGE_ADDRESS_SANITIZED) environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t child = fork();
    if (child < 0) {
      close(pair[0]);
      close(pair[1]);
      return false;
    }
    if (child == 0) {
      // Only async-signal-safe calls from here to exec. Requests come in on
      // standard input, answers go back over the same socket.
      dup2(pair[1], STDIN_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
#if !SNAPSALVAGE_ADDRESS_SANITIZED
      // An address-sanitized build reserves terabytes of address space for
      // its shadow at start: there the limit would stop every validator.
      const rlimit memory{kMemoryLimit, kMemoryLimit};
      setrlimit(RLIMIT_AS, &memory);
#endif
      // Each file's time is watched from here; this bounds the process's
      // processor time as a whole, should that watch ever fail.
      const rlim_t cpu = static_cast<rlim_t>(seconds) * kFilesPerProcess;
      const rlimit processor{cpu, cpu + 1};
      setrlimit(RLIMIT_CPU, &processor);
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      const char* args[] = {path.c_str(), "--serve", nullptr};
      execve(path.c_str(), const_cast<char* const*>(args), envp.data());
      _exit(127);
    }
    close(pair[1]);
    child_ = child;
    fd_ = pair[0];
    path_ = path;
    served_ = 0;
    return true;
  }

  // Ends the process, whatever it is doing; what it ended with says whether
  // there was a validator to run at all.
  ValidatorAnswer Stop() {
    if (child_ <= 0) return ValidatorAnswer::Failed;
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == 0) {
      kill(child_, SIGKILL);
      waitpid(child_, &status, 0);
    }
    close(fd_);
    child_ = -1;
    fd_ = -1;
    const bool notRun = WIFEXITED(status) && WEXITSTATUS(status) == 127;
    return notRun ? ValidatorAnswer::Unavailable : ValidatorAnswer::Failed;
  }

  bool ReceiveByte(char& byte, Clock::time_point deadline) {
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) return false;
      const ssize_t n = recv(fd_, &byte, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n == 1;
    }
  }

  pid_t child_ = -1;
  int fd_ = -1;
  std::string path_;
  int served_ = 0;
  std::vector<uint8_t> slice_;
};

}  // namespace

ValidatorAnswer ValidateInProcess(const std::string& kind, FileBytes& file, int seconds) {
  const std::string path = ValidatorPath();
  if (access(path.c_str(), X_OK) != 0) return ValidatorAnswer::Unavailable;
  // One process for each thread that asks: the decodes beside the scan run
  // on as many cores as they do in this process.
  thread_local ValidatorServer server;
  return server.Ask(path, kind, file, seconds);
}

ValidatorAnswer ValidateInProcess(const std::string& kind, std::span<const uint8_t> bytes,
                                  int seconds) {
  MemoryFileBytes file(bytes);
  return ValidateInProcess(kind, file, seconds);
}

}  // namespace snapsalvage
