// TChildProcess on POSIX: the command text split into words and started with
// posix_spawn, without a shell; `sh -c "..."` is the twin of `cmd /c ...`.
// The program is looked up in PATH as execvp does, and only the very file the
// kernel refused as no executable goes through /bin/sh.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/CommandLine.h"
#include "platform/Platform.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/Signals.h"

extern char** environ;

namespace {

constexpr char kShell[] = "/bin/sh";
// execvp's search path where PATH is unset.
constexpr char kDefaultPath[] = "/bin:/usr/bin";
// As much of a file's first line as shells read to tell a binary file.
constexpr std::size_t kFirstLineLimit = 80;

// The status a shell reports: the exit status, or 128 + the signal number
// when the child was killed by a signal.
std::uint32_t ShellExitCode(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return 0;
}

std::uint64_t Microseconds(const timeval& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(time.tv_usec);
}

// The files execvp tries for `program`, in its order: the word itself when
// it holds a slash, else the word in each PATH folder (an empty one is the
// current folder).
std::vector<std::string> ProgramCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : kDefaultPath;
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    candidates.push_back((folder.empty() ? "." : folder) + "/" + program);
    if (end == folders.size()) return candidates;
    start = end + 1;
  }
}

// Whether the search goes on to the next candidate after this error, as
// execvp's does.
bool TriesNextCandidate(int error) {
  switch (error) {
    case EACCES:
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Whether `file` is plainly absent. Only a hint that spares a process start
// per PATH folder: whatever is there is tried, and the kernel decides.
bool IsAbsent(const std::string& file) {
  struct stat info {};
  return stat(file.c_str(), &info) != 0 &&
         (errno == ENOENT || errno == ENOTDIR);
}

// Whether the first line of `file` holds a NUL byte, as only a binary file's
// does; such a file is no script (bash's rule), and sh must not read it.
bool LooksBinary(const std::string& file) {
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsOpen()) return false;
  char bytes[kFirstLineLimit];
  ssize_t got = 0;
  do {
    got = read(fd.Get(), bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  const char* begin = bytes;
  const char* lineEnd =
      std::find(begin, begin + std::max<ssize_t>(got, 0), '\n');
  return std::find(begin, lineEnd, '\0') != lineEnd;
}

}  // namespace

struct TChildProcess::Impl {
  explicit Impl(const std::string& commandLine)
      : words(SplitCommandText(commandLine)) {
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Before the clock starts: only the kernel's answers are left for it.
    if (!words.empty()) candidates = ProgramCandidates(words.front());
    posix_spawnattr_init(&attributes);
    const sigset_t restored = signals.RestoredInChild();
    posix_spawnattr_setsigdefault(&attributes, &restored);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }

  ~Impl() { posix_spawnattr_destroy(&attributes); }
  Impl(const Impl&) = delete;  // argv points into words
  Impl& operator=(const Impl&) = delete;

  int Spawn(const char* file, char* const* arguments) {
    return posix_spawn(&pid, file, nullptr, &attributes, arguments, environ);
  }

  // Runs `file`, which the kernel refused as no executable, through the
  // shell with the command's other arguments, as execvp, shells, `time` and
  // `env` run a script without "#!". A binary file is refused outright.
  int SpawnThroughShell(std::string file) {
    if (LooksBinary(file)) return ENOEXEC;
    std::string shell = kShell;
    std::vector<char*> shellArgv{shell.data(), file.data()};
    // The command's arguments after its name, and the closing null.
    shellArgv.insert(shellArgv.end(), argv.begin() + 1, argv.end());
    return Spawn(kShell, shellArgv.data());
  }

  std::vector<std::string> words;
  std::vector<char*> argv;
  std::vector<std::string> candidates;  // the files execvp would try
  ChildWaitSignals signals;
  posix_spawnattr_t attributes{};
  pid_t pid = -1;
  int status = 0;
  rusage usage{};
  std::uint64_t endClock = 0;
  bool ended = false;
};

TChildProcess::TChildProcess(const std::string& commandLine)
    : impl_(std::make_unique<Impl>(commandLine)) {}

TChildProcess::~TChildProcess() {
  // Decided here, after the clock has been read: the user's interrupt killed
  // the child and reached us too, so once the report is out, end by it as
  // well and the calling script stops as asked. A child that handled the
  // interrupt and exited lets the script go on.
  if (const auto signal = EndingSignal();
      signal && impl_->signals.Received(*signal)) {
    EndBySignalAtExit(*signal);
  }
}

std::optional<std::uint32_t> TChildProcess::Start() {
  // An empty command names no program to run.
  if (impl_->words.empty()) return ENOENT;
  // Each candidate is started as execvp would try it, so the file that runs,
  // or that goes to the shell, is the one the kernel looked at. No file
  // actions: like `time` or `nice`, the child gets every descriptor our
  // caller gave us (a make jobserver, a log on 3); ours are close-on-exec.
  int error = ENOENT;
  bool denied = false;
  for (const std::string& file : impl_->candidates) {
    if (IsAbsent(file)) continue;
    error = impl_->Spawn(file.c_str(), impl_->argv.data());
    if (error == ENOEXEC) error = impl_->SpawnThroughShell(file);
    if (error == 0) return std::nullopt;
    if (!TriesNextCandidate(error)) return static_cast<std::uint32_t>(error);
    denied = denied || error == EACCES;
  }
  // A file found but not executable explains more than the last folder.
  return static_cast<std::uint32_t>(denied ? EACCES : ENOENT);
}

std::optional<std::uint32_t> TChildProcess::Wait() {
  // wait4, not waitpid: its usage covers the child and the descendants it
  // waited for, as GNU time reports them.
  while (wait4(impl_->pid, &impl_->status, 0, &impl_->usage) < 0) {
    if (errno != EINTR) return static_cast<std::uint32_t>(errno);
  }
  // The handler read the clock as the child ended; a caller that blocked
  // SIGCHLD leaves only the moment the wait returned.
  impl_->endClock = impl_->signals.ChildEndedAt().value_or(IntervalClock());
  impl_->ended = true;
  return std::nullopt;
}

std::uint64_t TChildProcess::EndClock() const { return impl_->endClock; }

std::uint32_t TChildProcess::ExitCode() const {
  return impl_->ended ? ShellExitCode(impl_->status) : 0;
}

std::optional<int> TChildProcess::EndingSignal() const {
  if (!impl_->ended || !WIFSIGNALED(impl_->status)) return std::nullopt;
  return WTERMSIG(impl_->status);
}

ChildUsage TChildProcess::Usage() const {
  if (!impl_->ended) return {};
  // Linux counts ru_maxrss in KiB.
  return {Microseconds(impl_->usage.ru_utime),
          Microseconds(impl_->usage.ru_stime),
          static_cast<std::uint64_t>(impl_->usage.ru_maxrss)};
}
