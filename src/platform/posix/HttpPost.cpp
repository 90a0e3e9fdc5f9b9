// POSTs through the companion program zentrak-push, which is linked with
// libcurl: this program is linked statically and never loads a library, so
// a run that pushes nothing starts as fast as ever, and one that pushes
// pays for libcurl and TLS in a process of their own, outside the measured
// interval.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Platform.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/PushRequest.h"
#include "platform/posix/Signals.h"
#include "platform/posix/SpawnSettings.h"
#include "platform/posix/SystemCalls.h"

namespace {

// Beyond the exchange's own limit, which the companion keeps: time for it
// to start and to say what happened. After that it is killed.
constexpr unsigned kCompanionGraceMs = 2'000;

// This program's folder, from the kernel's link to it.
std::optional<std::string> ProgramFolder() {
  std::vector<char> path(PATH_MAX + 1);
  const ssize_t length = readlink("/proc/self/exe", path.data(), PATH_MAX);
  if (length <= 0) return std::nullopt;
  const std::string program(path.data(), static_cast<std::size_t>(length));
  return program.substr(0, program.rfind('/'));
}

// Where the companion is: in its libexec folder as installed, or beside this
// program as built.
std::vector<std::string> CompanionCandidates() {
  const auto folder = ProgramFolder();
  if (!folder) return {};
  return {*folder + "/" ZENTRAK_PUSH_FOLDER "/" + kPushProgramName,
          *folder + "/" + kPushProgramName};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> MakePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// The companion, started with its request as its input and its answer going
// to a pipe; killed and reaped when the object goes, if it still runs.
class Companion {
 public:
  ~Companion() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }

  // Starts the first candidate there is; the system's error otherwise.
  int Start(const std::vector<std::string>& candidates, int request, int answer,
            unsigned connectMs, unsigned totalMs) {
    SpawnSettings spawn;
    posix_spawn_file_actions_t* actions = spawn.Actions();
    spawn.Check(posix_spawn_file_actions_adddup2(actions, request, 0), "input");
    spawn.Check(posix_spawn_file_actions_adddup2(actions, answer, 1), "output");
    spawn.Check(posix_spawn_file_actions_adddup2(actions, answer, 2), "errors");
    // Nothing more: a descriptor that this program's caller handed down (a
    // pipe that someone waits to see closed) is the command's business, not
    // the companion's.
    spawn.Check(posix_spawn_file_actions_addclosefrom_np(actions, 3),
                "descriptors");
    // Every action at its default and nothing held: this program ignores
    // SIGPIPE and may hold the stops, which the companion must not inherit.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_t* attributes = spawn.Attributes();
    spawn.Check(posix_spawnattr_setsigdefault(attributes, &all),
                "signal actions");
    spawn.Check(posix_spawnattr_setsigmask(attributes, &none), "signal mask");
    spawn.Check(posix_spawnattr_setflags(
                    attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                "spawn flags");
    if (const auto& failed = spawn.Failed()) return failed->error;
    std::string connect = std::to_string(connectMs);
    std::string total = std::to_string(totalMs);
    int error = ENOENT;
    for (const std::string& candidate : candidates) {
      std::string program = candidate;
      char* argv[] = {program.data(), connect.data(), total.data(), nullptr};
      error = SystemCalls().posixSpawn(&pid_, program.c_str(), actions,
                                       attributes, argv, environ);
      if (error != ENOENT) break;
    }
    if (error != 0) pid_ = -1;
    return error;
  }

  // Waits for the companion's end; its wait status.
  int Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

enum class Reading { Closed, TimedOut, CutByAStop };

// Reads from `fd` until its writers close it or `deadline` (IntervalClock)
// passes; once a stop has come, for kStopGraceNanoseconds at most, so that
// the stop takes effect soon. Only the last `limit` bytes are kept.
Reading ReadUntilClosed(int fd, std::uint64_t deadline, std::size_t limit,
                        std::string& text) {
  char buffer[512];
  bool cut = false;
  while (true) {
    const std::uint64_t now = IntervalClock();
    if (!cut && StopNoted() && now + kStopGraceNanoseconds < deadline) {
      deadline = now + kStopGraceNanoseconds;
      cut = true;
    }
    if (now >= deadline) return cut ? Reading::CutByAStop : Reading::TimedOut;
    const std::uint64_t left = deadline - now;
    const timespec timeout{static_cast<time_t>(left / kNanosecondsPerSecond),
                           static_cast<long>(left % kNanosecondsPerSecond)};
    pollfd readable{fd, POLLIN, 0};
    const int ready = SystemCalls().ppoll(&readable, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) return Reading::Closed;
    if (ready <= 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      return Reading::Closed;
    }
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > limit) text.erase(0, text.size() - limit);
    }
  }
}

// The last line of `text`, which ends in a line break or is cut off; at most
// kLongestAnswerLine bytes of it.
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t start = text.rfind('\n');
  text.erase(0, start == std::string::npos ? 0 : start + 1);
  text.resize(std::min(text.size(), kLongestAnswerLine));
  return text;
}

// What the companion's status and output say. Its verdict is its last
// line: a warning of the dynamic loader may come before it.
HttpAnswer AnswerOf(int status, const std::string& output) {
  if (WIFSIGNALED(status)) {
    return HttpAnswer::Failed(std::string(kPushProgramName) +
                              " was killed by signal " +
                              std::to_string(WTERMSIG(status)));
  }
  const std::string verdict = LastLine(output);
  const std::size_t digits = verdict.find_first_not_of("0123456789");
  if (WEXITSTATUS(status) != 0 || digits != 3 || verdict.size() < 4 ||
      verdict[3] != ' ') {
    if (!verdict.empty()) return HttpAnswer::Failed(verdict);
    return HttpAnswer::Failed(std::string(kPushProgramName) +
                              " ended with status " +
                              std::to_string(WEXITSTATUS(status)));
  }
  HttpAnswer answer;
  answer.status = std::stoi(verdict.substr(0, 3));
  answer.firstLine = verdict.substr(4);
  return answer;
}

}  // namespace

HttpAnswer PostOverHttp(const std::string& url, const std::string& contentType,
                        const std::string& body, unsigned connectMs,
                        unsigned totalMs) {
  // The request waits in a file in memory: unlike a pipe's, its room does not
  // depend on the reader or on the system's limits.
  UniqueFd request(memfd_create("zentrak-push-request", MFD_CLOEXEC));
  if (!request.IsOpen()) return HttpAnswer::Failed(SystemErrorText(errno));
  if (const int error =
          WriteAll(request.Get(), url + "\n" + contentType + "\n" + body)) {
    return HttpAnswer::Failed(SystemErrorText(error));
  }
  if (lseek(request.Get(), 0, SEEK_SET) != 0) {
    return HttpAnswer::Failed(SystemErrorText(errno));
  }
  auto answerPipe = MakePipe();
  if (!answerPipe) return HttpAnswer::Failed(SystemErrorText(errno));

  const std::vector<std::string> candidates = CompanionCandidates();
  Companion companion;
  if (const int error =
          companion.Start(candidates, request.Get(), answerPipe->write.Get(),
                          connectMs, totalMs)) {
    return HttpAnswer::Failed("cannot start " +
                              (candidates.empty()
                                   ? std::string(kPushProgramName)
                                   : candidates.front()) +
                              ": " + SystemErrorText(error));
  }
  answerPipe->write.Reset();
  std::string output;
  const std::uint64_t deadline =
      IntervalClock() +
      std::uint64_t{totalMs + kCompanionGraceMs} * kNanosecondsPerMillisecond;
  switch (ReadUntilClosed(answerPipe->read.Get(), deadline,
                          kLongestAnswerLine * 2, output)) {
    case Reading::TimedOut:
      return HttpAnswer::TimedOut();
    case Reading::CutByAStop:
      return HttpAnswer::Failed("given up after a stop");
    case Reading::Closed:
      break;
  }
  return AnswerOf(companion.Reap(), output);
}
