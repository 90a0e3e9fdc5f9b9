// TChildProcess on POSIX: the command text split into words and started with
// posix_spawn, without a shell; `sh -c "..."` is the twin of `cmd /c ...`.
// The program is looked up in PATH as execvp does (ProgramSearch.h), and only
// the very file the kernel refused as no executable goes through /bin/sh.
#include <fcntl.h>
#include <termios.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/CommandLine.h"
#include "platform/Platform.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/ProgramSearch.h"
#include "platform/posix/Signals.h"
#include "platform/posix/SpawnSettings.h"
#include "platform/posix/SystemCalls.h"

extern char** environ;

namespace {

constexpr char kShell[] = "/bin/sh";
// As much of a file's first line as shells read to tell a binary file.
constexpr std::size_t kFirstLineLimit = 80;
// What shells exit with for a command they could not start.
constexpr int kNotFoundStatus = 127;
constexpr int kNotRunnableStatus = 126;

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

// Whether `file` is plainly absent. Only a hint that spares a process start
// per PATH folder: whatever is there is tried, and the kernel decides.
bool IsAbsent(const std::string& file) {
  struct stat info {};
  return stat(file.c_str(), &info) != 0 &&
         (errno == ENOENT || errno == ENOTDIR);
}

// The files execvp would try for `program`, less those plainly absent.
// Looked at when the command is prepared, before the clock starts, so that
// the interval holds only the kernel's own answers.
std::vector<std::string> PresentCandidates(const std::string& program) {
  std::vector<std::string> candidates =
      ProgramCandidates(program, std::getenv("PATH"));
  candidates.erase(
      std::remove_if(candidates.begin(), candidates.end(), IsAbsent),
      candidates.end());
  return candidates;
}

// Whether the first line of `file` holds a NUL byte, as only a binary file's
// does; such a file is no script (bash's rule), and sh must not read it.
bool LooksBinary(const std::string& file) {
  UniqueFd fd(
      SystemCalls().open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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

// Whether `command` has ended, without reaping it: while it is a zombie its
// pid cannot be given to another process, so a stop passed on meanwhile
// reaches no one else. A failure counts as an end: the reaping wait that
// follows reports it. With `reapOthers`, every other child that has ended
// is reaped, as an init reaps the orphans the system hands it: left, they
// would fill the pid table of a container whose pid 1 this is.
bool HasEnded(pid_t command, bool reapOthers) {
  for (;;) {
    siginfo_t info{};
    const int waited =
        reapOthers
            ? SystemCalls().waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | WNOHANG)
            : SystemCalls().waitid(P_PID, static_cast<id_t>(command), &info,
                                   WEXITED | WNOWAIT | WNOHANG);
    if (waited != 0) return errno != EINTR;
    if (info.si_pid == 0) return false;
    if (info.si_pid == command) return true;
    waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

// The signal that stopped `command` since it last ran (SIGTSTP for Ctrl+Z);
// empty while it runs.
std::optional<int> StopSignal(pid_t command) {
  siginfo_t info{};
  if (SystemCalls().waitid(P_PID, static_cast<id_t>(command), &info,
                           WSTOPPED | WNOHANG) != 0 ||
      info.si_pid != command) {
    return std::nullopt;
  }
  return info.si_status;
}

// This process's controlling terminal, which a shell would hand to the
// command's group while this process's group has it in the foreground;
// closed when there is none, and for a group whose leader lies outside
// this pid namespace (it reads as 0), which is given nothing.
UniqueFd ControllingTerminal() {
  if (getpgrp() <= 0) return UniqueFd();
  return UniqueFd(
      SystemCalls().open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
}

// Whether this process's group has `terminal` in the foreground.
bool HasForeground(const UniqueFd& terminal) {
  return terminal.IsOpen() && tcgetpgrp(terminal.Get()) == getpgrp();
}

// Gives `terminal`'s foreground to `group`. This process may not be in the
// foreground then: SIGTTOU, which would stop it, is held off meanwhile.
void GiveTerminal(int terminal, pid_t group) {
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  const SignalsHeldOff held(ttou);
  tcsetpgrp(terminal, group);
}

// Whether the environment entry "NAME=value" sets one of `names`.
bool SetsOneOf(const char* entry, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [entry](const auto& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 &&
           entry[name.size()] == '=';
  });
}

// This process's environment without the variables `withheld`, pointing
// into it, with the closing null.
std::vector<char*> EnvironmentWithout(
    const std::vector<std::string>& withheld) {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!SetsOneOf(*entry, withheld)) entries.push_back(*entry);
  }
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

struct TChildProcess::Impl {
  Impl(const std::string& commandLine, const std::vector<std::string>& withheld)
      : words(SplitCommandText(commandLine)),
        environment(EnvironmentWithout(withheld)) {
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (!words.empty()) candidates = PresentCandidates(words.front());
    posix_spawnattr_t* attributes = spawn.Attributes();
    const sigset_t restored = signals.RestoredInChild();
    spawn.Check(posix_spawnattr_setsigdefault(attributes, &restored),
                "signal actions");
    // The command gets the caller's mask, not the one of the moment it is
    // started, when this process holds the signals that concern it.
    sigset_t callersMask;
    sigprocmask(SIG_BLOCK, nullptr, &callersMask);
    spawn.Check(posix_spawnattr_setsigmask(attributes, &callersMask),
                "signal mask");
    // A process group of its own, as a shell gives each job: a kill aimed
    // at this process's group never reaches the command directly, and the
    // relay passes each signal on to the whole command, its own children
    // too, once. Given the terminal, the terminal's own Ctrl+C, Ctrl+\ and
    // Ctrl+Z reach it, once.
    spawn.Check(posix_spawnattr_setpgroup(attributes, 0), "process group");
    spawn.Check(posix_spawnattr_setflags(attributes,
                                         POSIX_SPAWN_SETSIGDEF |
                                             POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETPGROUP),
                "spawn flags");
    // Given in the child before its program runs, so that the program
    // never meets the terminal from the background. No other action: like
    // `time` or `nice`, the child gets every descriptor our caller gave us
    // (a make jobserver, a log on 3); ours are close-on-exec.
    if (HasForeground(terminal)) {
      spawn.Check(posix_spawn_file_actions_addtcsetpgrp_np(spawn.Actions(),
                                                           terminal.Get()),
                  "terminal");
      givesTerminal = true;
    }
    // A command started without one of them would get the wrong signals,
    // mask or group: it is not started.
    if (const auto& failed = spawn.Failed()) {
      throw std::runtime_error("cannot set the command's " + failed->text);
    }
  }

  Impl(const Impl&) = delete;  // argv points into words
  Impl& operator=(const Impl&) = delete;

  // Gives the terminal back to this process's group, if the command has
  // it.
  void TakeTerminalBack() {
    if (!commandHasTerminal) return;
    GiveTerminal(terminal.Get(), getpgrp());
    commandHasTerminal = false;
  }

  // Started in the background, this process was brought to the foreground
  // (fg): the command gets the terminal, and goes on if reading it had
  // stopped it.
  void FollowToTheForeground() {
    GiveTerminal(terminal.Get(), pid);
    commandHasTerminal = true;
    kill(-pid, SIGCONT);
  }

  // The command stopped by `signal`. A stop for the terminal (SIGTTIN,
  // SIGTTOU) while this process's group has the terminal came from before
  // the command had it: the command gets it and goes on. Any other stop
  // (Ctrl+Z, SIGSTOP, or the terminal read in the background) stops the
  // whole job, as a shell's job stops: this process takes the terminal
  // back and stops too, so that the shell sees it; continued (fg, bg), it
  // gives the command the terminal where its group has it, and continues
  // the command.
  void Follow(int signal) {
    const bool forTheTerminal = signal == SIGTTIN || signal == SIGTTOU;
    if (!(forTheTerminal &&
          (commandHasTerminal || HasForeground(terminal)))) {
      TakeTerminalBack();
      raise(SIGSTOP);
    }
    if (!commandHasTerminal && HasForeground(terminal)) {
      FollowToTheForeground();
    } else {
      kill(-pid, SIGCONT);
    }
  }

  int Spawn(const char* file, char* const* arguments) {
    return SystemCalls().posixSpawn(&pid, file, spawn.Actions(),
                                    spawn.Attributes(), arguments,
                                    environment.data());
  }

  // Runs `file` as execvp would, and through the shell with the command's
  // other arguments when the kernel refused it as no executable, as
  // execvp, shells, `time` and `env` run a script without "#!". A binary
  // file is refused outright.
  int Run(std::string file) {
    const int error = Spawn(file.c_str(), argv.data());
    if (error != ENOEXEC) return error;
    if (LooksBinary(file)) return ENOEXEC;
    std::string shell = kShell;
    std::vector<char*> shellArgv{shell.data(), file.data()};
    // The command's arguments after its name, and the closing null.
    shellArgv.insert(shellArgv.end(), argv.begin() + 1, argv.end());
    return Spawn(kShell, shellArgv.data());
  }

  std::vector<std::string> words;
  std::vector<char*> argv;
  std::vector<char*> environment;
  std::vector<std::string> candidates;  // the files execvp would try
  ChildWaitSignals signals;
  // The controlling terminal; the command has it while this process's
  // group would, from its start or from a later fg.
  UniqueFd terminal = ControllingTerminal();
  bool givesTerminal = false;
  SpawnSettings spawn;
  pid_t pid = -1;
  int status = 0;
  rusage usage{};
  std::uint64_t endClock = 0;
  bool ended = false;
  bool commandHasTerminal = false;
  // The command had the terminal when it ended.
  bool endedWithTerminal = false;
};

TChildProcess::TChildProcess(const std::string& commandLine,
                             const std::vector<std::string>& withheld)
    : impl_(std::make_unique<Impl>(commandLine, withheld)) {}

TChildProcess::~TChildProcess() {
  // Decided here, after the clock has been read: the user's interrupt killed
  // the child, so once the report is out, end by it as well and the calling
  // script stops as asked. From the terminal it reached the command's group
  // alone: it is given back to this process's group, as the terminal would
  // have sent it, since a shell ends its script only when it got the
  // interrupt itself. A child that handled the interrupt and exited lets
  // the script go on.
  const auto signal = EndingSignal();
  if (!signal) return;
  if (impl_->endedWithTerminal && (*signal == SIGINT || *signal == SIGQUIT)) {
    EndBySignalAtExit(*signal, /*wholeGroup=*/true);
  } else if (impl_->signals.Received(*signal)) {
    EndBySignalAtExit(*signal);
  }
}

std::optional<std::uint32_t> TChildProcess::Start() {
  // An empty command names no program to run.
  if (impl_->words.empty()) return ENOENT;
  // Until the handlers know the pid, a signal that concerns the command
  // waits; it is handled as this block ends.
  const SignalsHeldOff held(ChildWaitSignals::Relayed());
  // Each candidate is started as execvp would try it, so the file that runs,
  // or that goes to the shell, is the one the kernel looked at.
  const int error = RunFirstCandidate(
      impl_->candidates,
      [this](const std::string& file) { return impl_->Run(file); });
  impl_->commandHasTerminal = impl_->givesTerminal;
  if (error != 0) {
    // A start that failed after the child took the terminal.
    impl_->TakeTerminalBack();
    return static_cast<std::uint32_t>(error);
  }
  impl_->signals.CommandStarted(impl_->pid);
  return std::nullopt;
}

std::optional<std::uint32_t> TChildProcess::Wait() {
  const bool reapOthers = getpid() == 1;
  {
    // The signals come in only inside ppoll: each one that came before is
    // passed on before the sleep, and none is missed between the two.
    const SignalsHeldOff held(ChildWaitSignals::Relayed());
    sigset_t sleeping = held.CallersMask();
    sigdelset(&sleeping, SIGCHLD);
    for (;;) {
      impl_->signals.PassOnNoted(
          impl_->commandHasTerminal ? impl_->terminal.Get() : -1);
      if (HasEnded(impl_->pid, reapOthers)) break;
      if (!impl_->terminal.IsOpen()) {
        // No terminal, no job control: a stopped command is left stopped.
      } else if (const auto stop = StopSignal(impl_->pid)) {
        impl_->Follow(*stop);
      } else if (!impl_->commandHasTerminal &&
                 HasForeground(impl_->terminal)) {
        impl_->FollowToTheForeground();
      }
      SystemCalls().ppoll(nullptr, 0, nullptr, &sleeping);
    }
  }
  impl_->signals.CommandEnded();
  impl_->endedWithTerminal = impl_->commandHasTerminal;
  impl_->TakeTerminalBack();
  // wait4, not waitpid: its usage covers the child and the descendants it
  // waited for, as GNU time reports them.
  while (SystemCalls().wait4(impl_->pid, &impl_->status, 0, &impl_->usage) <
         0) {
    if (errno != EINTR) return static_cast<std::uint32_t>(errno);
  }
  // The handler read the clock as the child ended; a caller that blocked
  // SIGCHLD leaves only the moment the wait returned.
  impl_->endClock = impl_->signals.CommandEndedAt().value_or(IntervalClock());
  impl_->ended = true;
  return std::nullopt;
}

std::uint64_t TChildProcess::EndClock() const { return impl_->endClock; }

std::string TChildProcess::Program() const {
  return impl_->words.empty() ? std::string() : impl_->words.front();
}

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

int UnstartedCommandStatus(std::uint32_t error) {
  return error == ENOENT ? kNotFoundStatus : kNotRunnableStatus;
}
