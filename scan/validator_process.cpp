#include "scan/validator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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
  return ExecutableFolder() + kProgramName;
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

}  // namespace

ValidatorAnswer ValidateInProcess(const std::string& kind, std::span<const uint8_t> bytes,
                                  int seconds) {
  const std::string path = ValidatorPath();
  if (access(path.c_str(), X_OK) != 0) return ValidatorAnswer::Unavailable;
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
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return ValidatorAnswer::Unavailable;
  const pid_t child = fork();
  if (child < 0) {
    close(pair[0]);
    close(pair[1]);
    return ValidatorAnswer::Unavailable;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(pair[1], STDIN_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
#if !SNAPSALVAGE_ADDRESS_SANITIZED
    // An address-sanitized build reserves terabytes of address space for its
    // shadow at start: there the limit would stop every validator.
    const rlimit memory{kMemoryLimit, kMemoryLimit};
    setrlimit(RLIMIT_AS, &memory);
#endif
    const rlimit processor{static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds) + 1};
    setrlimit(RLIMIT_CPU, &processor);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const char* args[] = {path.c_str(), kind.c_str(), nullptr};
    execve(path.c_str(), const_cast<char* const*>(args), envp.data());
    _exit(127);
  }
  close(pair[1]);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  SendAll(pair[0], bytes, deadline);
  shutdown(pair[0], SHUT_WR);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    close(pair[0]);
    return ValidatorAnswer::Failed;
  }
  close(pair[0]);
  if (ended < 0 || !WIFEXITED(status)) return ValidatorAnswer::Failed;
  switch (WEXITSTATUS(status)) {
    case 0:
      return ValidatorAnswer::Decoded;
    case 1:
      return ValidatorAnswer::Refused;
    case 127:
      return ValidatorAnswer::Unavailable;
    default:
      return ValidatorAnswer::Failed;
  }
}

}  // namespace snapsalvage
