#include "platform/posix/Signals.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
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

// The deliveries noted by the handlers and not yet passed on: a ring that
// the handlers fill and PassOnNoted drains with the signals held off, so
// that the two never meet. Past its room the oldest are lost.
constexpr unsigned kNotedRoom = 64;
NotedSignal gNoted[kNotedRoom];
volatile unsigned gNotedCount = 0;  // deliveries noted since the start
unsigned gNotedTaken = 0;           // of them, those already drained

// The running command's pid, 0 when none runs. Lock-free atomics may be
// used in a signal handler.
std::atomic<pid_t> gCommandPid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// When the command ended; 0 until it has.
std::atomic<std::uint64_t> gCommandEndedAt{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

bool gRelayInstalled = false;

int gSignalAtExit = 0;
bool gSignalGroupAtExit = false;

// The first real-time signal of the kernel. The C library keeps those below
// SIGRTMIN for itself, and its posix_spawn leaves them ignored in the child.
constexpr int kFirstRealTimeSignal = 32;

bool IsStop(int signal) { return signal == SIGTERM || signal == SIGHUP; }
bool IsInterrupt(int signal) { return signal == SIGINT || signal == SIGQUIT; }

// Whether the relay passes `signal` on: every one that a process may be
// sent, as tini passes them, but those that only the system sends about
// this process itself (faults, SIGCHLD), those that cannot be caught, those
// that stop a process for its terminal, and the two that the timer ignores
// for its own writes.
bool IsRelayed(int signal) {
  switch (signal) {
    case SIGKILL: case SIGSTOP: case SIGCHLD:
    case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGTRAP:
    case SIGSYS: case SIGABRT:
    case SIGTTIN: case SIGTTOU:
    case SIGPIPE: case SIGXFSZ:
      return false;
    default:
      return signal < kFirstRealTimeSignal || signal >= SIGRTMIN;
  }
}

void NoteSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  gReceived[signal] = 1;
  if (IsStop(signal) && gFirstStop == 0) gFirstStop = signal;
  if (IsInterrupt(signal) && gCommandPid <= 0) gUnansweredInterrupt = signal;
  NotedSignal& noted = gNoted[gNotedCount % kNotedRoom];
  noted.signal = signal;
  noted.code = info != nullptr ? info->si_code : SI_USER;
  // A sender's pid counts for a signal that a process sent.
  noted.sender = info != nullptr && info->si_code <= 0 ? info->si_pid : 0;
  noted.at = IntervalClock();
  gNotedCount = gNotedCount + 1;
  errno = savedErrno;
}

void NoteChildChanged(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_pid == gCommandPid &&
      (info->si_code == CLD_EXITED || info->si_code == CLD_KILLED ||
       info->si_code == CLD_DUMPED)) {
    gCommandEndedAt = IntervalClock();
  }
  errno = savedErrno;
}

// Notes `signal` for the rest of the process, unless the caller ignores it
// (nohup): one call sets the handler and tells what was there. Every
// signal is held while the handler runs, so that no second one cuts into
// its entry of the ring.
void NoteForTheProcess(int signal) {
  struct sigaction action {};
  action.sa_sigaction = NoteSignal;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  struct sigaction previous {};
  sigaction(signal, &action, &previous);
  if (previous.sa_handler == SIG_IGN) sigaction(signal, &previous, nullptr);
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

// Whether `terminal` has hung up: its operations fail with EIO from then on.
bool HasHungUp(int terminal) {
  return terminal >= 0 && tcgetpgrp(terminal) < 0 && errno == EIO;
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

// Never destroyed: the disposition holds to the end of the process, and
// putting the caller's back as it exits would only cost system calls.
const SignalAction& BrokenPipeIgnored() {
  static const SignalAction* const ignored = new SignalAction(SIGPIPE, SIG_IGN);
  return *ignored;
}

const SignalAction& FileSizeLimitIgnored() {
  static const SignalAction* const ignored = new SignalAction(SIGXFSZ, SIG_IGN);
  return *ignored;
}

// What a noted signal does:
// - No command runs yet: the command gets it as soon as it starts.
// - The command runs: it is passed on to the command's process group, once.
// - EndProcess ends by a stop (SignalAtExit), and by an interrupt that
//   killed the command or that no command answered.
// No SA_RESTART: a blocked call returns, and its loop sees the signal.
void InstallRelayHandlers() {
  if (gRelayInstalled) return;
  gRelayInstalled = true;
  // Held meanwhile: one that the caller ignores, coming in the instant
  // before its action is put back, is dropped, not noted.
  const SignalsHeldOff held;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (IsRelayed(signal)) NoteForTheProcess(signal);
  }
}

bool RelayInstalled() { return gRelayInstalled; }

bool StopNoted() {
  return gFirstStop != 0 || gUnansweredInterrupt != 0 || gSignalAtExit != 0;
}

// Without SA_NOCLDSTOP: a command that the terminal stops is followed.
ChildWaitSignals::ChildWaitSignals()
    : childChanged_(SIGCHLD, NoteChildChanged, SA_RESTART) {
  gCommandEndedAt = 0;
  InstallRelayHandlers();
}

bool ChildWaitSignals::Received(int signal) const {
  return signal > 0 && signal < NSIG && gReceived[signal] != 0;
}

void ChildWaitSignals::CommandStarted(pid_t pid) {
  gCommandPid = pid;
  // An interrupt that came before is passed on with the rest.
  gUnansweredInterrupt = 0;
}

void ChildWaitSignals::PassOnNoted(int terminal) {
  static std::optional<NotedSignal> lastPassed[NSIG];
  const pid_t group = gCommandPid;
  const unsigned count = gNotedCount;
  if (count - gNotedTaken > kNotedRoom) gNotedTaken = count - kNotedRoom;
  for (; gNotedTaken != count; ++gNotedTaken) {
    const NotedSignal noted = gNoted[gNotedTaken % kNotedRoom];
    const bool hungUp = noted.signal == SIGHUP && HasHungUp(terminal);
    if (group <= 0 || !IsPassedOn(noted, lastPassed[noted.signal], hungUp)) {
      continue;
    }
    lastPassed[noted.signal] = noted;
    kill(-group, noted.signal);
  }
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

sigset_t ChildWaitSignals::Relayed() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGCHLD);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (IsRelayed(signal)) AddAnySignal(held, signal);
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

void EndBySignalAtExit(int signal, bool wholeGroup) {
  gSignalAtExit = signal;
  gSignalGroupAtExit = wholeGroup;
}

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
  if (gSignalGroupAtExit && signal == gSignalAtExit) {
    kill(0, signal);
  } else {
    raise(signal);
  }
}
