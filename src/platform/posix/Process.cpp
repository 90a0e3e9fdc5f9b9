// TChildProcess on POSIX: the command text split into words and started with
// posix_spawnp, without a shell; `sh -c "..."` is the twin of `cmd /c ...`.
// Only a file the kernel refuses as no executable goes through /bin/sh.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/CommandLine.h"
#include "platform/Platform.h"
#include "platform/posix/Signals.h"

extern char** environ;

namespace {

constexpr char kShell[] = "/bin/sh";

// The status a shell reports: the exit status, or 128 + the signal number
// when the child was killed by a signal.
std::uint32_t ShellExitCode(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return 0;
}

// The file `program` names, found as execvp finds it: as it is when it holds
// a slash, else in the first PATH folder with an executable regular file of
// that name; empty when there is none.
std::string FoundProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    const std::string candidate =
        (folder.empty() ? "." : folder) + "/" + program;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == folders.size()) return {};
    start = end + 1;
  }
}

// Starts a file the kernel cannot execute, such as a script without "#!",
// through the shell, as execvp, shells, `time` and `env` run it: the shell
// gets the file that was found and the command's other arguments.
int StartThroughShell(const std::vector<char*>& argv,
                      const posix_spawnattr_t& attributes, pid_t& pid) {
  std::string program = FoundProgram(argv.front());
  if (program.empty()) return ENOEXEC;
  std::string shell = kShell;
  std::vector<char*> shellArgv{shell.data(), program.data()};
  // The command's arguments after its name, and the closing null.
  shellArgv.insert(shellArgv.end(), argv.begin() + 1, argv.end());
  return posix_spawn(&pid, kShell, nullptr, &attributes, shellArgv.data(),
                     environ);
}

}  // namespace

struct TChildProcess::Impl {
  explicit Impl(const std::string& commandLine)
      : words(SplitCommandText(commandLine)) {
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_init(&attributes);
    const sigset_t restored = signals.RestoredInChild();
    posix_spawnattr_setsigdefault(&attributes, &restored);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }

  ~Impl() { posix_spawnattr_destroy(&attributes); }
  Impl(const Impl&) = delete;  // argv points into words
  Impl& operator=(const Impl&) = delete;

  std::vector<std::string> words;
  std::vector<char*> argv;
  ChildWaitSignals signals;
  posix_spawnattr_t attributes{};
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
};

TChildProcess::TChildProcess(const std::string& commandLine)
    : impl_(std::make_unique<Impl>(commandLine)) {}

TChildProcess::~TChildProcess() {
  // Decided here, after the clock has been read: the user's interrupt killed
  // the child and reached us too, so once the report is out, end by it as
  // well and the calling script stops as asked. A child that handled the
  // interrupt and exited lets the script go on.
  const int status = impl_->status;
  if (impl_->ended && WIFSIGNALED(status) &&
      impl_->signals.Received(WTERMSIG(status))) {
    EndBySignalAtExit(WTERMSIG(status));
  }
}

std::optional<std::uint32_t> TChildProcess::Start() {
  // An empty command names no program to run.
  if (impl_->words.empty()) return ENOENT;
  // No file actions: like `time` or `nice`, the child gets every descriptor
  // our caller gave us (a make jobserver, a log on 3); ours are close-on-exec.
  int error = posix_spawnp(&impl_->pid, impl_->argv[0], nullptr,
                           &impl_->attributes, impl_->argv.data(), environ);
  if (error == ENOEXEC) {
    error = StartThroughShell(impl_->argv, impl_->attributes, impl_->pid);
  }
  if (error != 0) return static_cast<std::uint32_t>(error);
  return std::nullopt;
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
