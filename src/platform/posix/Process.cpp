// TChildProcess on POSIX: the command text split into words and started with
// posix_spawnp, without a shell; `sh -c "..."` is the twin of `cmd /c ...`.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/CommandLine.h"
#include "platform/Platform.h"
#include "platform/posix/Signals.h"

extern char** environ;

namespace {

constexpr int kStandardStreams = 3;

// The status a shell reports: the exit status, or 128 + the signal number
// when the child was killed by a signal.
std::uint32_t ShellExitCode(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return 0;
}

}  // namespace

struct TChildProcess::Impl {
  explicit Impl(const std::string& commandLine)
      : words(SplitCommandText(commandLine)) {
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&fileActions);
    // Only the standard streams go to the child.
    posix_spawn_file_actions_addclosefrom_np(&fileActions, kStandardStreams);
    // While the child runs, Ctrl+C and Ctrl+\ stop only the child; it gets
    // back the actions our caller gave us for them and for SIGPIPE.
    sigset_t restored;
    sigemptyset(&restored);
    const IgnoredSignal* const passedOn[] = {&interrupt, &quit,
                                             &BrokenPipeIgnored()};
    for (const IgnoredSignal* ignored : passedOn) {
      if (ignored->WasDefault()) sigaddset(&restored, ignored->Signal());
    }
    posix_spawnattr_setsigdefault(&attributes, &restored);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }

  ~Impl() {
    posix_spawn_file_actions_destroy(&fileActions);
    posix_spawnattr_destroy(&attributes);
  }
  Impl(const Impl&) = delete;  // argv points into words
  Impl& operator=(const Impl&) = delete;

  std::vector<std::string> words;
  std::vector<char*> argv;
  IgnoredSignal interrupt{SIGINT};
  IgnoredSignal quit{SIGQUIT};
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t fileActions{};
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
};

TChildProcess::TChildProcess(const std::string& commandLine)
    : impl_(std::make_unique<Impl>(commandLine)) {}

TChildProcess::~TChildProcess() = default;

std::uint32_t TChildProcess::Start() {
  // An empty command names no program to run.
  if (impl_->words.empty()) return ENOENT;
  const int error =
      posix_spawnp(&impl_->pid, impl_->argv[0], &impl_->fileActions,
                   &impl_->attributes, impl_->argv.data(), environ);
  return static_cast<std::uint32_t>(error);
}

void TChildProcess::Wait() {
  while (waitpid(impl_->pid, &impl_->status, 0) < 0) {
    if (errno != EINTR) return;
  }
  impl_->ended = true;
}

std::uint32_t TChildProcess::ExitCode() const {
  return impl_->ended ? ShellExitCode(impl_->status) : 0;
}
