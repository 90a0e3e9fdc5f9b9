#include "platform/posix/Signals.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/Platform.h"

namespace {

// Written by the handlers, read after the wait.
volatile std::sig_atomic_t gReceived[NSIG] = {};
volatile std::sig_atomic_t gFirstStop = 0;

// The running command's pid, 0 when none runs. Lock-free atomics may be
// used in a signal handler.
std::atomic<pid_t> gCommandPid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// When the command ended; 0 until it has.
std::atomic<std::uint64_t> gCommandEndedAt{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Whether an interrupt is passed on too: only pid 1 gets none from a
// terminal's process group.
bool gPassInterruptsOn = false;

int gSignalAtExit = 0;

// kill and clock_gettime are safe in a signal handler; errno is kept for
// the call that the signal interrupted.
void PassOn(int signal) {
  const pid_t command = gCommandPid;
  if (command > 0) kill(command, signal);
}

void NoteInterrupt(int signal) {
  const int savedErrno = errno;
  gReceived[signal] = 1;
  if (gPassInterruptsOn) PassOn(signal);
  errno = savedErrno;
}

void NoteStop(int signal) {
  const int savedErrno = errno;
  gReceived[signal] = 1;
  if (gFirstStop == 0) gFirstStop = signal;
  PassOn(signal);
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

void NoteUnlessIgnored(std::optional<SignalAction>& noted, int signal,
                       void (*handler)(int)) {
  if (!IsIgnored(signal)) noted.emplace(signal, handler);
}

// The stop actions, set once and kept to the end of the process.
void PassStopsOnUntilExit() {
  static std::optional<SignalAction> terminate;
  static std::optional<SignalAction> hangUp;
  if (!terminate) NoteUnlessIgnored(terminate, SIGTERM, NoteStop);
  if (!hangUp) NoteUnlessIgnored(hangUp, SIGHUP, NoteStop);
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

// SA_NOCLDSTOP: a child that is stopped and continued has not ended.
ChildWaitSignals::ChildWaitSignals()
    : childEnded_(SIGCHLD, NoteChildEnded, SA_NOCLDSTOP | SA_RESTART) {
  gCommandEndedAt = 0;
  gPassInterruptsOn = getpid() == 1;
  NoteUnlessIgnored(interrupt_, SIGINT, NoteInterrupt);
  NoteUnlessIgnored(quit_, SIGQUIT, NoteInterrupt);
  PassStopsOnUntilExit();
}

bool ChildWaitSignals::Received(int signal) const {
  return signal > 0 && signal < NSIG && gReceived[signal] != 0;
}

void ChildWaitSignals::CommandStarted(pid_t pid) {
  gCommandPid = pid;
  // A stop that came before the pid was known was only noted.
  if (gFirstStop != 0) kill(pid, gFirstStop);
}

void ChildWaitSignals::CommandEnded() { gCommandPid = 0; }

std::optional<std::uint64_t> ChildWaitSignals::CommandEndedAt() const {
  const std::uint64_t at = gCommandEndedAt;
  if (at == 0) return std::nullopt;
  return at;
}

sigset_t ChildWaitSignals::RestoredInChild() const {
  // A handler such as NoteInterrupt is reset to the default by the exec
  // itself.
  sigset_t restored;
  sigemptyset(&restored);
  if (BrokenPipeIgnored().WasDefault()) sigaddset(&restored, SIGPIPE);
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

int SignalAtExit() { return gSignalAtExit != 0 ? gSignalAtExit : gFirstStop; }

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
