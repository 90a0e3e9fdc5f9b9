// Signal dispositions the POSIX build sets for itself, each owned by an object
// that puts the caller's back when it goes.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>

// Sets the action of one signal for the lifetime of the object, then restores
// the action that was in place before.
class SignalAction {
 public:
  SignalAction(int signal, void (*handler)(int), int flags = 0);
  ~SignalAction();
  SignalAction(const SignalAction&) = delete;
  SignalAction& operator=(const SignalAction&) = delete;

  // The caller's action: after an exec only the default or ignoring remain.
  bool WasDefault() const { return previous_.sa_handler == SIG_DFL; }

 private:
  int signal_;
  struct sigaction previous_ {};
};

// SIGPIPE stays ignored from the first console write on, so that a closed
// pipe turns into a failed write instead of killing the timer.
const SignalAction& BrokenPipeIgnored();

// The signal state while a child runs, set before it starts and restored when
// the object goes:
// - Ctrl+C (SIGINT) and Ctrl+\ (SIGQUIT) stop only the child. This process
//   notes them and goes on to report. Where the caller had them ignored they
//   stay ignored, for the child too.
// - SIGCHLD notes the moment a child ended. Ignored, it would have the system
//   reap the child before its exit status can be read.
// The child starts with the caller's actions, except for SIGCHLD.
class ChildWaitSignals {
 public:
  ChildWaitSignals();

  // Whether `signal` reached this process since the object was made.
  bool Received(int signal) const;

  // IntervalClock() when a child of this process last ended, read in the
  // signal handler, so that it is the moment of the end even while this
  // process is held up writing a line; empty when no SIGCHLD has come (the
  // caller may have blocked it).
  std::optional<std::uint64_t> ChildEndedAt() const;

  // The signals the child must get back at their default action because this
  // process ignores them although the caller did not.
  sigset_t RestoredInChild() const;

 private:
  std::optional<SignalAction> interrupt_;
  std::optional<SignalAction> quit_;
  SignalAction childEnded_;
};

// Holds off every signal that can be held off while the object lives. One
// that arrives meanwhile takes effect when the object goes.
class SignalsHeldOff {
 public:
  SignalsHeldOff();
  ~SignalsHeldOff();
  SignalsHeldOff(const SignalsHeldOff&) = delete;
  SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

 private:
  sigset_t previous_;
};

// Makes EndProcess end this process by `signal` instead of with a status.
void EndBySignalAtExit(int signal);

// The signal EndProcess ends by; 0 when it ends with a status.
int SignalAtExit();

// Makes this process leave no core file and no crash report when a signal
// ends it.
void PreventCoreDump();

// Ends the process by `signal` at its default action, as if it had not been
// waited out, writing no core file; returns only when the signal does not end
// this process (as pid 1 of a pid namespace).
void EndBySignal(int signal);
