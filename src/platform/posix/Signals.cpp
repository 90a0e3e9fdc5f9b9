#include "platform/posix/Signals.h"

#include <sys/resource.h>

namespace {

// Written only by NoteSignal, read after the wait.
volatile std::sig_atomic_t gReceived[NSIG] = {};

int gSignalAtExit = 0;

void NoteSignal(int signal) { gReceived[signal] = 1; }

bool IsIgnored(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

void NoteUnlessIgnored(std::optional<SignalAction>& noted, int signal) {
  if (!IsIgnored(signal)) noted.emplace(signal, NoteSignal);
}

}  // namespace

SignalAction::SignalAction(int signal, void (*handler)(int)) : signal_(signal) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_, &action, &previous_);
}

SignalAction::~SignalAction() { sigaction(signal_, &previous_, nullptr); }

const SignalAction& BrokenPipeIgnored() {
  static const SignalAction ignored(SIGPIPE, SIG_IGN);
  return ignored;
}

ChildWaitSignals::ChildWaitSignals() : childEnded_(SIGCHLD, SIG_DFL) {
  NoteUnlessIgnored(interrupt_, SIGINT);
  NoteUnlessIgnored(quit_, SIGQUIT);
}

bool ChildWaitSignals::Received(int signal) const {
  return signal > 0 && signal < NSIG && gReceived[signal] != 0;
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

void EndBySignal(int signal) {
  // A core file of the timer's own would overwrite the child's, the dump
  // the user wanted.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}
