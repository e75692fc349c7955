#include "scan/validator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include "scan/file_bytes.h"
#include "settings/data_file.h"
#include "texts/status_texts.h"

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
[[maybe_unused]] constexpr rlim_t kMemoryLimit = rlim_t{2} << 30;
constexpr const char* kProgramName = "snapsalvage-validate";

std::string ValidatorPath() {
  if (const char* named = std::getenv("SNAPSALVAGE_VALIDATOR"); named && *named) return named;
  return HelperProgramPath(kProgramName);
}

// The request that asks a validator only whether it is there and speaks
// this protocol, and its answer (validator/validator_main.cpp).
constexpr std::string_view kGreeting = "ping 0\n";
constexpr char kGreetingAnswer = 'P';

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

bool SendText(int fd, std::string_view text, Clock::time_point deadline) {
  return SendAll(fd, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, deadline);
}

bool ReceiveByte(int fd, char& byte, Clock::time_point deadline) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) return false;
    const ssize_t n = recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// A validator process and its socket, or the errno of a start that failed
// before the program ran.
struct Launch {
  pid_t child = -1;
  int fd = -1;
  int error = 0;
};

// Starts `path --serve` under the limits, `cpuSeconds` bounding its
// processor time as a whole. Returns once the program runs, or with why it
// could not be run.
Launch LaunchValidator(const std::string& path, rlim_t cpuSeconds) {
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
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {.error = errno};
  // Closed by a successful exec; a failed one writes its errno there.
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0) {
    const int error = errno;
    close(pair[0]);
    close(pair[1]);
    return {.error = error};
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    for (const int fd : {pair[0], pair[1], told[0], told[1]}) close(fd);
    return {.error = error};
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec. A validator outlives
    // no rescue: one left decoding after its parent was killed held its
    // memory for minutes. The parent may have died before this line.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Requests come in on standard input, answers go back over the same
    // socket.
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
    // Each file's time is watched from the parent; this bounds the
    // process's processor time as a whole, should that watch ever fail.
    const rlimit processor{cpuSeconds, cpuSeconds + 1};
    setrlimit(RLIMIT_CPU, &processor);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const char* args[] = {path.c_str(), "--serve", nullptr};
    execve(path.c_str(), const_cast<char* const*>(args), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(told[1], &error, sizeof error);
    _exit(127);
  }
  close(pair[1]);
  close(told[1]);
  int error = 0;
  ssize_t n = 0;
  while ((n = read(told[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(told[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    close(pair[0]);
    waitpid(child, nullptr, 0);
    return {.error = error};
  }
  return {.child = child, .fd = pair[0]};
}

// The child's end: awaited until `deadline`, then killed. `ended` says
// whether it ended by itself.
int Reap(pid_t child, Clock::time_point deadline, bool& ended) {
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) {
      ended = true;
      return status;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(child, SIGKILL);
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ended = false;
  return status;
}

// How one attempt at a file ended.
enum class Attempt {
  Decoded,
  Refused,
  Damaged,
  NotUnderstood,  // the request was wrong, or the kind unknown
  Ended,          // the process died or overran the file's time
  Unread,         // the file did not read whole: no verdict either way
  NotStarted,     // no process could be started
};

// One validator process serves file after file, so that a rescue of
// thousands of pictures does not start a process, and load its decoders, for
// each: the request is "KIND SIZE\n" and the bytes, the answer one byte,
// '0' decoded, '1' refused, '2' not a kind it knows, '3' damaged. A process that crashes
// or overruns a file's time is killed, and the next attempt starts a new
// one.
class ValidatorServer {
 public:
  ~ValidatorServer() { Stop(); }

  Attempt Ask(const std::string& path, std::string_view kind, FileBytes& file, int seconds) {
    const int64_t size = file.Size();
    if (size < 0) return Attempt::Unread;
    if (child_ > 0 && (path != path_ || served_ >= kFilesPerProcess)) Stop();
    if (child_ <= 0 && !Start(path, seconds)) return Attempt::NotStarted;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    if (!SendText(fd_, std::string(kind) + " " + std::to_string(size) + "\n", deadline))
      return Stop();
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
        return Attempt::Unread;
      }
      if (!SendAll(fd_, {slice_.data(), static_cast<size_t>(got)}, deadline)) return Stop();
      at += got;
    }
    char answer = 0;
    if (!ReceiveByte(fd_, answer, deadline)) return Stop();
    ++served_;
    switch (answer) {
      case '0':
        return Attempt::Decoded;
      case '1':
        return Attempt::Refused;
      case '3':
        return Attempt::Damaged;
      default:
        return Attempt::NotUnderstood;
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
    const Launch launch = LaunchValidator(path, static_cast<rlim_t>(seconds) * kFilesPerProcess);
    if (launch.child <= 0) return false;
    child_ = launch.child;
    fd_ = launch.fd;
    path_ = path;
    served_ = 0;
    return true;
  }

  // Ends the process, whatever it is doing.
  Attempt Stop() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
      close(fd_);
    }
    child_ = -1;
    fd_ = -1;
    return Attempt::Ended;
  }

  pid_t child_ = -1;
  int fd_ = -1;
  std::string path_;
  int served_ = 0;
  std::vector<uint8_t> slice_;
};

ValidatorAnswer AnswerFor(Attempt attempt) {
  switch (attempt) {
    case Attempt::Decoded:
      return ValidatorAnswer::Decoded;
    case Attempt::Refused:
      return ValidatorAnswer::Refused;
    case Attempt::Damaged:
      return ValidatorAnswer::Damaged;
    case Attempt::NotStarted:
      return ValidatorAnswer::Unavailable;
    default:
      return ValidatorAnswer::Failed;
  }
}

std::string Because(StatusText text, int number = -1) {
  return StatusMessage(text) + (number >= 0 ? std::to_string(number) : std::string());
}

}  // namespace

ValidatorAnswer AskValidator(std::string_view kind, FileBytes& file, int seconds) {
  const std::string path = ValidatorPath();
  if (access(path.c_str(), X_OK) != 0) return ValidatorAnswer::Unavailable;
  // One process for each thread that asks: the decodes beside the scan run
  // on as many cores as they do in this process.
  thread_local ValidatorServer server;
  Attempt attempt = server.Ask(path, kind, file, seconds);
  // A process can end for reasons of its own, not the file's (killed from
  // outside, short of memory for a moment): the file gets one more try in
  // a fresh process, and is lost only when that ends too.
  if (attempt == Attempt::Ended) attempt = server.Ask(path, kind, file, seconds);
  return AnswerFor(attempt);
}

ValidatorAnswer ValidateInProcess(DecoderKind kind, FileBytes& file, int seconds) {
  return AskValidator(WireName(kind), file, seconds);
}

ValidatorAnswer ValidateInProcess(DecoderKind kind, std::span<const uint8_t> bytes, int seconds) {
  MemoryFileBytes file(bytes);
  return ValidateInProcess(kind, file, seconds);
}

std::string ValidatorStartProblem(int seconds) {
  const std::string path = ValidatorPath();
  if (access(path.c_str(), X_OK) != 0) return path + ": " + std::strerror(errno);
  const Launch launch = LaunchValidator(path, static_cast<rlim_t>(seconds));
  if (launch.child <= 0) return path + ": " + std::strerror(launch.error);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  char answer = 0;
  const bool answered =
      SendText(launch.fd, kGreeting, deadline) && ReceiveByte(launch.fd, answer, deadline);
  // One that answered ends as its socket closes; one that did not gets the
  // rest of the time to end by itself, so that its end can be told.
  close(launch.fd);
  bool ended = false;
  const int status =
      Reap(launch.child, answered ? Clock::now() + std::chrono::seconds(1) : deadline, ended);
  if (answered)
    return answer == kGreetingAnswer ? std::string()
                                     : path + ": " + Because(StatusText::ValidatorWrongAnswer);
  if (!ended) return path + ": " + Because(StatusText::ValidatorNoAnswer);
  if (WIFSIGNALED(status))
    return path + ": " + Because(StatusText::ValidatorEndedBySignal, WTERMSIG(status));
  return path + ": " + Because(StatusText::ValidatorEndedWithStatus, WEXITSTATUS(status));
}

}  // namespace snapsalvage
