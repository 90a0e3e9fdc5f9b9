// Signal dispositions the POSIX build sets for itself, each owned by an object
// that puts the caller's back when it goes, or kept to the end of the process
// where a signal must be noted until then.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>

// Sets the action of one signal for the lifetime of the object, then restores
// the action that was in place before.
class SignalAction {
 public:
  SignalAction(int signal, void (*handler)(int), int flags = 0);
  SignalAction(int signal, void (*handler)(int, siginfo_t*, void*), int flags);
  ~SignalAction();
  SignalAction(const SignalAction&) = delete;
  SignalAction& operator=(const SignalAction&) = delete;

  // The caller's action: after an exec only the default or ignoring remain.
  bool WasDefault() const { return previous_.sa_handler == SIG_DFL; }

 private:
  int signal_;
  struct sigaction previous_ {};
};

// SIGPIPE stays ignored from the first write on, so that a closed pipe turns
// into a failed write instead of killing the timer; and so does SIGXFSZ, so
// that a file size limit fails the write with EFBIG.
const SignalAction& BrokenPipeIgnored();
const SignalAction& FileSizeLimitIgnored();

// Whether a stop, or an interrupt that no command answered, has come: from
// then on a write that stays blocked is given up (WriteAll).
bool StopNoted();

// The signal state while a command runs, set before it starts, on top of
// the stop handlers. SIGCHLD notes the moment the command ended; another
// child of this process (a background job of the shell that exec'd it,
// orphans that a pid 1 inherits) leaves that moment alone. Ignored, SIGCHLD
// would have the system reap the command before its exit status can be
// read. The command starts with the caller's actions and mask.
class ChildWaitSignals {
 public:
  ChildWaitSignals();

  // Whether `signal` reached this process.
  bool Received(int signal) const;

  // Tells the handlers the command's pid, once it runs, and passes on what
  // came before it could get it.
  void CommandStarted(pid_t pid);

  // Tells the handlers that the command has ended. Called before its pid is
  // reaped, so that no signal can reach another process given that pid.
  void CommandEnded();

  // IntervalClock() when the command ended, read in the signal handler, so
  // that it is the moment of the end even while this process is held up
  // writing a line; empty when no SIGCHLD of the command came (the caller
  // may have blocked it, or another child's ended at the same moment).
  std::optional<std::uint64_t> CommandEndedAt() const;

  // The signals the command must get back at their default action: those
  // this process ignores although the caller did not, and the real-time
  // signals that the C library keeps for itself and would leave ignored.
  sigset_t RestoredInChild() const;

  // The signals held while the command is started, so that none of them is
  // handled before the handlers know its pid.
  static sigset_t HeldWhileStarting();

 private:
  SignalAction childEnded_;
};

// Holds off the signals in `which` (every one that can be held off, by
// default) while the object lives. One that arrives meanwhile takes effect
// when the object goes.
class SignalsHeldOff {
 public:
  SignalsHeldOff();
  explicit SignalsHeldOff(const sigset_t& which);
  ~SignalsHeldOff();
  SignalsHeldOff(const SignalsHeldOff&) = delete;
  SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

  // The mask before the object held anything off.
  const sigset_t& CallersMask() const { return previous_; }

 private:
  sigset_t previous_;
};

// Makes EndProcess end this process by `signal` instead of with a status.
void EndBySignalAtExit(int signal);

// The signal EndProcess ends by: one set by EndBySignalAtExit, else the
// first stop, else an interrupt that no command answered; 0 when it ends
// with a status.
int SignalAtExit();

// Makes this process leave no core file and no crash report when a signal
// ends it.
void PreventCoreDump();

// Ends the process by `signal` at its default action, as if it had not been
// waited out, writing no core file; returns only when the signal does not end
// this process (as pid 1 of a pid namespace).
void EndBySignal(int signal);
