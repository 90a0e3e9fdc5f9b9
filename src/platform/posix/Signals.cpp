#include "platform/posix/Signals.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include "platform/Platform.h"

namespace {

// Written by the handlers, read by the program.
volatile std::sig_atomic_t gReceived[NSIG] = {};
volatile std::sig_atomic_t gFirstStop = 0;
// An interrupt that came while no command ran; the command gets it when it
// starts, and one that comes after the command has ended ends this process.
volatile std::sig_atomic_t gUnansweredInterrupt = 0;

// The running command's pid, 0 when none runs. Lock-free atomics may be
// used in a signal handler.
std::atomic<pid_t> gCommandPid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// When the command ended; 0 until it has.
std::atomic<std::uint64_t> gCommandEndedAt{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Whether an interrupt is passed on too: only pid 1 stands where nothing
// else passes it on.
bool gPassInterruptsOn = false;

int gSignalAtExit = 0;

// The first real-time signal of the kernel. The C library keeps those below
// SIGRTMIN for itself, and its posix_spawn leaves them ignored in the child.
constexpr int kFirstRealTimeSignal = 32;

bool IsStop(int signal) { return signal == SIGTERM || signal == SIGHUP; }

// Whether the command has received `signal` itself, as the sender's target
// or as a member of the process group it went to; passing it on would stop
// the command twice, and many programs take a second stop for "quit now,
// skip the cleanup". A group-wide kill from outside the group looks like a
// kill of this process alone and is passed on. getpgid is a plain system
// call, safe in a handler; in a pid namespace it gives 0 for a group whose
// leader is outside, as the group of its pid 1 often is.
bool CommandReceivedItToo(const siginfo_t* info, pid_t command) {
  if (info == nullptr) return false;
  const pid_t group = getpgid(command);
  if (group < 0) return false;
  switch (info->si_code) {
    case SI_USER:
    case SI_QUEUE:
      // si_pid 0: a sender outside this pid namespace (`docker stop`).
      return info->si_pid > 0 && getpgid(info->si_pid) == group;
    case SI_KERNEL:
      // The terminal's Ctrl+C, Ctrl+\ or hangup goes to its foreground
      // process group: this process's, which the command shares unless it
      // left it.
      return group == getpgrp();
    default:
      return false;
  }
}

void NoteSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  gReceived[signal] = 1;
  const bool stop = IsStop(signal);
  if (stop && gFirstStop == 0) gFirstStop = signal;
  const pid_t command = gCommandPid;
  if (command <= 0) {
    if (!stop) gUnansweredInterrupt = signal;
  } else if ((stop || gPassInterruptsOn) &&
             !CommandReceivedItToo(info, command)) {
    kill(command, signal);
  }
  errno = savedErrno;
}

void NoteChildEnded(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_pid == gCommandPid) {
    gCommandEndedAt = IntervalClock();
  }
  errno = savedErrno;
}

bool IsIgnored(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

// Adds `signal` to `set` by the kernel's layout (bit signal - 1), which the C
// library's sigaddset refuses for the signals it keeps for itself.
void AddAnySignal(sigset_t& set, int signal) {
  constexpr int kBitsPerWord = sizeof(unsigned long) * CHAR_BIT;
  unsigned long words[sizeof(sigset_t) / sizeof(unsigned long)];
  std::memcpy(words, &set, sizeof words);
  words[(signal - 1) / kBitsPerWord] |= 1ul << ((signal - 1) % kBitsPerWord);
  std::memcpy(&set, words, sizeof words);
}

}  // namespace

SignalAction::SignalAction(int signal, void (*handler)(int), int flags)
    : signal_(signal) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal_, &action, &previous_);
}

SignalAction::SignalAction(int signal, void (*handler)(int, siginfo_t*, void*),
                           int flags)
    : signal_(signal) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = flags | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(signal_, &action, &previous_);
}

SignalAction::~SignalAction() { sigaction(signal_, &previous_, nullptr); }

const SignalAction& BrokenPipeIgnored() {
  static const SignalAction ignored(SIGPIPE, SIG_IGN);
  return ignored;
}

const SignalAction& FileSizeLimitIgnored() {
  static const SignalAction ignored(SIGXFSZ, SIG_IGN);
  return ignored;
}

// Notes the stops (SIGTERM, SIGHUP) and interrupts (SIGINT, SIGQUIT) from
// the first moment of main on, to the end of the process; one the caller
// ignores stays ignored (nohup). pid 1 of a pid namespace never even
// receives a signal it has no handler for, and a first line held up by a
// full pipe would lose every stop sent meanwhile. What a noted signal does:
// - No command runs yet: the command gets it as soon as it starts.
// - The command runs: a stop is passed on to it, and as pid 1, where
//   nothing else passes them on, an interrupt too; but never one the
//   command has received as well (CommandReceivedItToo).
// - EndProcess then ends by it (SignalAtExit), but for an interrupt that
//   the command answered by going on.
void InstallStopHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  gPassInterruptsOn = getpid() == 1;
  // Kept to the end of the process, so that a stop during the report is
  // noted too. No SA_RESTART: a blocked call returns, and its loop sees it.
  constexpr int kNoted[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  static std::optional<SignalAction> handlers[std::size(kNoted)];
  for (std::size_t i = 0; i < std::size(kNoted); ++i) {
    if (!IsIgnored(kNoted[i])) handlers[i].emplace(kNoted[i], NoteSignal, 0);
  }
}

bool StopNoted() {
  return gFirstStop != 0 || gUnansweredInterrupt != 0 || gSignalAtExit != 0;
}

// SA_NOCLDSTOP: a child that is stopped and continued has not ended.
ChildWaitSignals::ChildWaitSignals()
    : childEnded_(SIGCHLD, NoteChildEnded, SA_NOCLDSTOP | SA_RESTART) {
  gCommandEndedAt = 0;
  InstallStopHandlers();
}

bool ChildWaitSignals::Received(int signal) const {
  return signal > 0 && signal < NSIG && gReceived[signal] != 0;
}

void ChildWaitSignals::CommandStarted(pid_t pid) {
  gCommandPid = pid;
  // What came before the command existed could not reach it.
  if (gFirstStop != 0) kill(pid, gFirstStop);
  if (gUnansweredInterrupt != 0) kill(pid, gUnansweredInterrupt);
  gUnansweredInterrupt = 0;
}

void ChildWaitSignals::CommandEnded() { gCommandPid = 0; }

std::optional<std::uint64_t> ChildWaitSignals::CommandEndedAt() const {
  const std::uint64_t at = gCommandEndedAt;
  if (at == 0) return std::nullopt;
  return at;
}

sigset_t ChildWaitSignals::RestoredInChild() const {
  // A handler such as NoteSignal is reset to the default by the exec itself.
  sigset_t restored;
  sigemptyset(&restored);
  if (BrokenPipeIgnored().WasDefault()) sigaddset(&restored, SIGPIPE);
  if (FileSizeLimitIgnored().WasDefault()) sigaddset(&restored, SIGXFSZ);
  for (int signal = kFirstRealTimeSignal; signal < SIGRTMIN; ++signal) {
    AddAnySignal(restored, signal);
  }
  return restored;
}

sigset_t ChildWaitSignals::HeldWhileStarting() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : {SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    sigaddset(&held, signal);
  }
  return held;
}

SignalsHeldOff::SignalsHeldOff() {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous_);
}

SignalsHeldOff::SignalsHeldOff(const sigset_t& which) {
  sigprocmask(SIG_BLOCK, &which, &previous_);
}

SignalsHeldOff::~SignalsHeldOff() {
  sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

void EndBySignalAtExit(int signal) { gSignalAtExit = signal; }

int SignalAtExit() {
  if (gSignalAtExit != 0) return gSignalAtExit;
  if (gFirstStop != 0) return gFirstStop;
  return gUnansweredInterrupt;
}

void PreventCoreDump() {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // A core handler behind a pipe ("|/usr/lib/systemd/systemd-coredump")
  // ignores the size limit; it takes no dump of a process that is not
  // dumpable.
  prctl(PR_SET_DUMPABLE, 0);
}

void EndBySignal(int signal) {
  // A core file of the timer's own would overwrite the child's, the dump
  // the user wanted, and a crash report would blame the timer.
  PreventCoreDump();
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}
