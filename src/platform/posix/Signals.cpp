#include "platform/posix/Signals.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "platform/Platform.h"

namespace {

// Written only by NoteSignal, read after the wait.
volatile std::sig_atomic_t gReceived[NSIG] = {};

// Written only by NoteChildEnded; 0 until a child ends. A lock-free atomic
// may be written in a signal handler.
std::atomic<std::uint64_t> gChildEndedAt{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

int gSignalAtExit = 0;

void NoteSignal(int signal) { gReceived[signal] = 1; }

// clock_gettime, under IntervalClock, is safe in a signal handler; errno is
// kept for the call the signal interrupted.
void NoteChildEnded(int) {
  const int savedErrno = errno;
  gChildEndedAt = IntervalClock();
  errno = savedErrno;
}

bool IsIgnored(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

void NoteUnlessIgnored(std::optional<SignalAction>& noted, int signal) {
  if (!IsIgnored(signal)) noted.emplace(signal, NoteSignal);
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

SignalAction::~SignalAction() { sigaction(signal_, &previous_, nullptr); }

const SignalAction& BrokenPipeIgnored() {
  static const SignalAction ignored(SIGPIPE, SIG_IGN);
  return ignored;
}

// SA_NOCLDSTOP: a child that is stopped and continued has not ended.
ChildWaitSignals::ChildWaitSignals()
    : childEnded_(SIGCHLD, NoteChildEnded, SA_NOCLDSTOP | SA_RESTART) {
  gChildEndedAt = 0;
  NoteUnlessIgnored(interrupt_, SIGINT);
  NoteUnlessIgnored(quit_, SIGQUIT);
}

bool ChildWaitSignals::Received(int signal) const {
  return signal > 0 && signal < NSIG && gReceived[signal] != 0;
}

std::optional<std::uint64_t> ChildWaitSignals::ChildEndedAt() const {
  const std::uint64_t at = gChildEndedAt;
  if (at == 0) return std::nullopt;
  return at;
}

sigset_t ChildWaitSignals::RestoredInChild() const {
  // A handler such as NoteSignal is reset to the default by the exec itself.
  sigset_t restored;
  sigemptyset(&restored);
  if (BrokenPipeIgnored().WasDefault()) sigaddset(&restored, SIGPIPE);
  return restored;
}

SignalsHeldOff::SignalsHeldOff() {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous_);
}

SignalsHeldOff::~SignalsHeldOff() {
  sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

void EndBySignalAtExit(int signal) { gSignalAtExit = signal; }

int SignalAtExit() { return gSignalAtExit; }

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
